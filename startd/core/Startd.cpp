// Corv_startd's process object (see Startd.h).
#include "startd/hier/HierDelivery.h"
#include "startd/core/Startd.h"
#include "startd/usage/CpuScale.h"
#include "startd/core/Dir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/config/Expr.h"
#include "cvapi/files/FileBytes.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "startd/machine/CpuAffinity.h"
#include "startd/machine/Sampler.h"
#include "startd/machine/Topology.h"
#include "startd/hier/FanIn.h"
#include "startd/machine/StartdMachine.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

extern char **environ;

Startd *Startd::theStartd = nullptr;

// The interval timers carry just a member function pointer, so the object comes from the static
// pointer. It is null once the daemon is destroyed, and the tick then does nothing.
void StartdTimer::IntervalAction() {
    Startd *d = Startd::theStartd;
    if (d != nullptr) (d->*_action)();
}

namespace {

// The daemon's machine directory: every machine object made inside the
// daemon, by name, each kept for the daemon's life.
std::mutex g_machines_lock;
std::map<std::string, CvMachine *> g_machines;

// Installed as Machine's find function. Unlike machineNamed, which lends the directory's pointer,
// it takes a reference under the caller's label, and that reference has to be given back.
CvMachine *find_startd_machine(const string &name, const char *label) {
    CvMachine *m = Startd::machineNamed(name.chars());
    if (m != nullptr) m->get_ref(label);
    return m;
}

void prompt_report_hook() {
    if (Startd::theStartd) Startd::theStartd->promptReport();
}

void global_state_hook(string &state) {
    if (Startd::theStartd) Startd::theStartd->starterTable().getGlobalStateInfo(state);
}

// Packs the sparse job codes into the six slots of _job_counters: code 12, for example, lands in
// slot 4. The answer -1 marks a code that is not counted, and callers must test it before
// indexing.
int job_counter_index(int code) {
    switch (code) {
        case 1:
            return 0;
        case 11:
            return 1;
        case 13:
            return 2;
        case 15:
            return 3;
        case 12:
            return 4;
        case 5:
            return 5;
        default:
            return -1;
    }
}

// Null until a configuration is installed, so each user has to test the result.
const CvCluster *cluster() { return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr; }

// The default stands in only while there is no cluster. With one installed, its value is returned
// as it is, 0 included, so range checks are left to the caller.
int config_int(CvKeyword kw, int dflt) {
    const CvCluster *c = cluster();
    return c != nullptr ? c->get_int(kw) : dflt;
}

}  // namespace

// Tries the address first, then the local cases, then the host name. The pointer handed back is
// borrowed, with no reference for the caller to release.
Machine *Startd::peerMachine(const CvIdentity &peer) {
    // An extra address (a step's virtual master address) designates the
    // machine it is filed for, which the directory keeps.
    struct in_addr addr;
    if (inet_pton(AF_INET, peer.peerAddress().chars(), &addr) == 1) {
        if (Machine *m = Machine::find_aux_in_addr(addr, "Startd::peerMachine")) {
            // The lookup returned a counted reference. It is given back at once, because the
            // machine directory's own reference keeps the object alive.
            m->rel_ref("Startd::peerMachine");
            return m;
        }
    }
    // A peer known by its Unix socket credentials, one without a host name and one called
    // localhost are all taken to be this machine.
    const char *host = peer.peerHost().chars();
    if (peer.method() == CvIdentity::PEERCRED || host == nullptr || *host == '\0' ||
        !strcmp(host, "localhost"))
        return Startd::theStartd != nullptr ? Startd::theStartd->localMachine() : nullptr;
    return Startd::machineNamed(host);
}

// Finds or makes the machine of that name. Search and insertion happen under one lock, so two
// threads asking for a new name cannot create two objects. Null comes back for an empty name, or
// when the allocated object is not a CvMachine.
CvMachine *Startd::machineNamed(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    std::lock_guard<std::mutex> g(g_machines_lock);
    auto it = g_machines.find(name);
    if (it != g_machines.end()) return it->second;
    CvMachine *m = dynamic_cast<CvMachine *>(Machine::allocate());
    if (m == nullptr) return nullptr;
    // The object is named and referenced before it enters the map, so another thread cannot find
    // it half made.
    m->init(string(name));
    m->get_ref("Startd machine directory");
    g_machines[name] = m;
    return m;
}

Startd::Startd(int kind)
    : CvNetProcess(kind),
      count_lock(1, 0),
      _polls_per_update(24),
      _poll_count(0),
      _context_timer("ContextTimer", &Startd::contextTick),
      _acct_timer("AcctTimer", &Startd::acctTick),
      _status_timer("StatusTimer", &Startd::statusTick),
      _limit_timer("LimitTimer", &Startd::limitTick),
      _job_acct_limit_timer("JobAcctLimitTimer", &Startd::jobAcctLimitTick),
      _terminated_job_timer("TerminatedJobTimer", &Startd::terminatedJobTick),
      _power_status_timer("PowerStatusUpdateTimer", &Startd::powerTick),
      shutdown_lock(1, 0),
      _shutting_down_flag(0),
      _job_counters{0, 0, 0, 0, 0, 0},
      _io_error_mail(0),
      _switch_table_error_mail(0),
      _first_config(1),
      _drain_at_start(0),
      _rebuilt(0),
      _machine(nullptr),
      _shutdown_sync(nullptr),
      _starter_log(nullptr),
      _starter_log_lock(1, 0) {
    // Published for the timers and the two hooks below, which are plain functions and reach the
    // daemon through this pointer. A poll count of 0 together with this makes the first context
    // tick send a report.
    theStartd = this;
    StartdMachine::promptReportHook = prompt_report_hook;
    StartdMachine::globalStateHook = global_state_hook;
}

Startd::~Startd() {
    // For good: a wake-up posted after the intervals were cleared (a step
    // that leaves the starter table wakes the ContextTimer) would otherwise
    // run its action on the daemon being destroyed.
    cancelAllTimers(true);
    // Cleared only when it still points here, so destroying one object does not unhook another
    // that has taken its place.
    if (theStartd == this) theStartd = nullptr;
    delete _starter_log;
    delete _cpu_affinity;
}

// ---- names, ports, paths --------------------------------------------------------

const char *Startd::myName() { return startdName; }

const char *Startd::netprocessService() { return StartdService; }

// A port that is missing, zero or negative in the local settings falls back to 9611. The datagram
// port and the job queue daemon's stream port below follow the same pattern with their own
// defaults.
int Startd::netprocessStreamPort() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr && ls->startd_stream_port() > 0 ? ls->startd_stream_port() : 9611;
}

int Startd::netprocessDgramPort() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr && ls->startd_dgram_port() > 0 ? ls->startd_dgram_port() : 9615;
}

// Built on the first call and kept, so the returned pointer stays usable and a later change of the
// communication directory does not move the path. The datagram variant works alike.
const char *Startd::netprocessUnixPath() {
    if (_unix_path.empty()) {
        _unix_path = commDirectory();
        _unix_path += "/";
        _unix_path += StartdUnixStreamFileName;
    }
    return _unix_path.chars();
}

const char *Startd::netprocessUnixDgramPath() {
    if (_unix_dgram_path.empty()) {
        _unix_dgram_path = commDirectory();
        _unix_dgram_path += "/";
        _unix_dgram_path += StartdUnixDgramFileName;
    }
    return _unix_dgram_path.chars();
}

CvConfig *Startd::allocateConfig() { return new CvConfigStartd(); }

int Startd::scheddStreamPort() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr && ls->schedd_stream_port() > 0 ? ls->schedd_stream_port() : 9605;
}

namespace {

std::mutex g_schedd_queues_lock;
// One queue per job queue daemon host, port kind (0 status, 1 stream) and
// lane.
std::map<std::tuple<std::string, int, int>, MachineQueue *> g_schedd_queues;

}  // namespace

// Version 0 means the daemon has not been heard from. So versions 1 and 2 give kind 1 (stream
// port), while 0, 3 and above give kind 0 (status port).
int Startd::scheddQueueKind(int lastKnownVersion) {
    return lastKnownVersion > 0 && lastKnownVersion < 3 ? 1 : 0;
}

// Hashes the step id and reduces it to 0 through SCHEDD_LANES - 1. Transactions queued with the
// lane of one step therefore share a queue for a given host and kind, while different steps may be
// spread over several.
int Startd::scheddLane(const string &stepId) {
    // The same lane for one id whatever the run.
    const uint32_t h = cvfile::fnv1a(cvfile::FNV_START, stepId.chars(), stepId.length());
    return int(h % SCHEDD_LANES);
}

// Picks the port kind from the protocol version last seen on the host, finds or makes the queue
// for host, kind and lane, and puts tx into it ahead of `before`. The kind is worked out anew for
// each call, so once a host's version becomes known later reports may move to another queue.
int Startd::queueSchedd(const char *host, OutboundTransAction *tx, OutboundTransAction *before, int lane) {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    CvMachine *m = machineNamed(host);
    // A job queue daemon below protocol version 3 takes reports on its
    // stream port; later ones (and one not heard from yet) on their status
    // port.
    StartdMachine *sm = dynamic_cast<StartdMachine *>(m);
    const int kind = scheddQueueKind(sm != nullptr ? sm->getLastKnownVersion() : 0);
    const int port = kind == 1
                         ? scheddStreamPort()
                         : (ls != nullptr && ls->schedd_status_port() > 0 ? ls->schedd_status_port() : 9606);
    MachineQueue *q;
    {
        std::lock_guard<std::mutex> g(g_schedd_queues_lock);
        // A lane outside the range is folded into lane 0, so a caller without a step can pass any
        // value.
        if (lane < 0 || lane >= SCHEDD_LANES) lane = 0;
        // operator[] inserts a null pointer for a new key, and the reference lets the block below
        // fill that slot in place. Both happen under the lock, so a key gets one queue.
        MachineQueue *&slot = g_schedd_queues[std::make_tuple(std::string(host), kind, lane)];
        if (slot == nullptr) {
            slot = new MachineStreamQueue(kind == 1 ? ScheddService : ScheddStatusService, port);
            slot->setHost(host);
            // A steady flow of reports keeps its connection.
            slot->setLinger(SCHEDD_LINGER_MS);
            // This reference belongs to the map and keeps the queue from being deleted when its
            // other users let go.
            slot->get_ref("Startd::queueSchedd");
        }
        q = slot;
    }
    tx->setDestination(2);
    // Done after the map lock is released, so a slow queue does not hold up callers looking for
    // another one.
    return q->enQueueBefore(tx, before, m);
}

string Startd::starterProgram() {
    const CvCluster *c = cluster();
    return string(c != nullptr ? c->get_string(KW_STARTER) : "");
}

// ---- the starter log -------------------------------------------------------------

int Startd::init_printer(int) {
    const int rc = CvNetProcess::init_printer(4);
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (ls == nullptr) return rc;
    const CvDaemonLogSettings &log = ls->daemon(CV_STARTER);
    // The same semaphore covers the merge in clean_starter_pid, so the log is not reopened in the
    // middle of a copy.
    _starter_log_lock.p();
    // Made once and kept: a repeated call re-initializes the existing Printer with the current
    // settings instead of replacing it.
    if (_starter_log == nullptr) _starter_log = new Printer(-1, D_ALWAYS);
    if (!log.log_file.empty() && _starter_log->init_log(log.log_file.chars(), D_ALWAYS | log.debug_flags,
                                                        log.max_log_size, log.trunc_on_open ? 1 : 0) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot open the starter log %s: %s\n", dprintf_command(),
                 log.log_file.chars(), strerror(errno));
    _starter_log_lock.v();
    return rc;
}

// Returns a copy taken under the lock, so the caller may use the path after the log has been
// reopened. It takes _starter_log_lock itself and must not be called with that lock held;
// clean_starter_pid asks for the path before it locks.
string Startd::starterLogPath() {
    _starter_log_lock.p();
    string path = _starter_log != nullptr ? _starter_log->log_file() : string("");
    _starter_log_lock.v();
    return path;
}

// Merges what an ended starter wrote to its private logs into the common one. For log L and pid
// 4711 these are L.4711.old and then L.4711. The .old file goes first so that its lines come
// before those of the plain file, and gets a single try because it need not exist.
void Startd::clean_starter_log(int pid) {
    const string log = starterLogPath();
    if (log.empty() || pid <= 0) return;
    // Waiting for the files (up to a second) and copying them are blocking
    // work on files of the ended starter alone: the daemon's other threads
    // go on meanwhile.
    const int released = Thread::releaseControlForBlock();
    string path;
    path.sprintf("%s.%d.old", log.chars(), pid);
    clean_starter_pid(path, 1);
    path.sprintf("%s.%d", log.chars(), pid);
    clean_starter_pid(path, 10);
    // Hands back exactly what releaseControlForBlock reported, so the thread ends up with the
    // control it had on entry.
    Thread::regainControlAfterBlock(released);
}

// Waits for the file, copies it into the starter log and deletes it. The pause comes before each
// try but the first, so ten tries sleep at most nine times 100 ms, or 0.9 seconds. A file that
// does not turn up is given up with just the log lines.
void Startd::clean_starter_pid(const string &path, int tries) {
    const string log = starterLogPath();
    struct stat st;
    int found = 0;
    for (int i = 0; i < tries && !found; i++) {
        if (i > 0) usleep(100 * 1000);
        if (lstat(path.chars(), &st) == 0) {
            found = 1;
        } else {
            dprintfx(D_STARTD, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n",
                     path.chars(), log.chars(), i);
        }
    }
    if (!found) return;
    dprintfx(D_STARTD, "Initiating merge of starter log %s with %s.\n", path.chars(), log.chars());
    // Only a plain file is copied; a link is never followed.
    const int fd = S_ISREG(st.st_mode) ? open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // Set only after a read to the end of the file. If the open or a read fails, or there is no
    // starter log, it stays 0 and a regular file is left on disk with its contents.
    int complete = 0;
    if (fd >= 0) {
        _starter_log_lock.p();
        if (_starter_log != nullptr) {
            // Whole lines at a time, each one write to the common log.
            std::string pending;
            char buf[16384];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                pending.append(buf, (size_t)n);
                // Prints up to the last line end and carries the rest over. Chunks "a\nb" and
                // "c\n" thus print "a\n" and then "bc\n", so a line split by the buffer is not
                // broken in the log.
                const size_t end = pending.rfind('\n');
                if (end == std::string::npos) continue;
                _starter_log->print_text(D_ALWAYS | D_NOHEADER, pending.substr(0, end + 1).c_str());
                pending.erase(0, end + 1);
            }
            // A last line without a line end gets one, so that the next writer's text does not run
            // on from it.
            if (!pending.empty()) _starter_log->print_text(D_ALWAYS | D_NOHEADER, (pending + "\n").c_str());
            // The loop ends on 0 at the end of the file and on -1 for an error; only the first
            // counts as a full copy.
            complete = n == 0;
        }
        _starter_log_lock.v();
        close(fd);
    }
    // A merged file is not merged again (and does not pile up in the log
    // directory).
    if (complete || !S_ISREG(st.st_mode)) unlink(path.chars());
}

// ---- command line -------------------------------------------------------------

int Startd::main(int argc, char **argv) {
    // If a shutdown is under way when the framework returns, the loop after this parks the main
    // thread. Returning would end the process under the shutdown thread, which finishes by calling
    // _exit itself.
    const int rc = CvNetProcess::main(argc, argv);
    while (_shutting_down_flag) sleep(1);
    return rc;
}

// Returns how many words of argv the option parser is to see. For "startd -d -c" the lone -c is
// word 2, so 2 is returned and the parser sees "startd -d". For "startd -i -c" the -c is the value
// of -i, and all 3 words are kept.
int Startd::commandWords(int argc, char **argv) {
    // A -c or -C with no directory after it ends the command line: it
    // stores nothing and is no error. The value of -i is skipped, so a -c
    // given as that value is not an option word.
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        const char *a = argv[i];
        // Looks just at words of a dash and one letter. A form with the value attached, such as
        // -cdir, has no separate value to check.
        if (a[0] != '-' || strlen(a) != 2) continue;
        if (a[1] != 'c' && a[1] != 'C' && a[1] != 'i') continue;
        // A trailing -i is left in the count and so reaches the parser, while a trailing -c or -C
        // is cut off.
        if (i + 1 >= argc) return a[1] == 'i' ? argc : i;
        // Steps over the option's value, whatever it looks like.
        ++i;
    }
    return argc;
}

void Startd::initialize(int argc, char **argv) {
    CvNetProcess::initialize(commandWords(argc, argv), argv);
    startd_fill_command_table(*commandTable());
}

// Only -d has an effect here. The drain itself has to wait until startThreads has everything
// running, so the option just sets a flag.
int Startd::handleOption(char letter, const char *) {
    // -d: start drained; -i <value>: accepted and ignored.
    if (letter == 'd') _drain_at_start = 1;
    return 0;
}

void Startd::usage() {
    const char *fmt =
        MsgCatalog::process().text(28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n");
    string line;
    line.sprintf(fmt, dprintf_command(), programName().empty() ? myName() : programName().chars());
    if (write(2, line.chars(), line.length()) < 0) {
        // Nothing more can be said.
    }
    ::exit(1);
}

// ---- configuration ------------------------------------------------------------

const char *Startd::timeText(int64_t t, char *buf, size_t len) {
    // Returns a constant string for 0 and leaves buf untouched, so callers must print the return
    // value and not buf.
    if (t == 0) return "UNKNOWN";
    time_t tt = (time_t)t;
    struct tm tm;
    // Fills a local struct instead of the C library's shared one, so threads formatting times at
    // once do not disturb each other.
    localtime_r(&tt, &tm);
    strftime(buf, len, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

// Builds a new environment array with the system directories added to PATH. PATH=/bin becomes
// PATH=/bin:/etc:/usr/etc, and without any PATH a default one is appended. Other entries are
// shared with the old array, not copied.
void Startd::init_environ() {
    int n = 0;
    while (environ != nullptr && environ[n] != nullptr) n++;
    // The loop and the default PATH need at most n + 1 entries and the closing null one more, so
    // 25 extra leave slots to spare.
    char **env = new char *[n + 25];
    int out = 0;
    bool has_path = false;
    for (int i = 0; i < n; i++) {
        if (strncmp(environ[i], "PATH", 4) == 0) {
            has_path = true;
            string p;
            p.sprintf("%s:/etc:/usr/etc", environ[i]);
            // Duplicated because environ keeps the pointer after p is gone.
            env[out++] = strdup(p.chars());
        } else {
            env[out++] = environ[i];
        }
    }
    if (!has_path) env[out++] = strdup("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    env[out] = nullptr;
    environ = env;  // the old array and its strings stay: others may hold them
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (int i = 0; environ[i] != nullptr; i++) dprintfx(D_FULLDEBUG, "%s\n", environ[i]);
}

int Startd::config() {
    // Guards against a second run, which would add the same directories to PATH again.
    static int environ_done = 0;
    if (!environ_done) {
        environ_done = 1;
        init_environ();
    }
    // The factories and hooks go in before init_params, which makes this machine's record through
    // machineNamed and refuses to start when the result is not a StartdMachine.
    Step::_allocFcn = StartdStep::createStartdStep;
    Machine::_allocFcn = StartdMachine::createStartdMachine;
    Machine::_findFcn = find_startd_machine;
    startd_install_hier_payloads();
    NetProcess::setPeerMachineHook(Startd::peerMachine);
    registerTopologyFactories();
    // Also needed before init_params, which sets the affinity mode only when this object exists.
    if (_cpu_affinity == nullptr) _cpu_affinity = new StartdLinuxCpuAffinity();
    try {
        init_params();
    } catch (CvError *e) {
        // Errors are thrown as pointers, so the handler owns the object and deletes it. The flush
        // is needed because _exit does not write out stdio buffers.
        e->explain(1);
        delete e;
        fflush(nullptr);
        ::_exit(1);
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          CORV_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    process_tracking_start();
    if (!_rebuilt && _machine != nullptr) {
        // The execute directory's steps are rebuilt before any listener or
        // timer runs.
        _rebuilt = 1;
        rebuildSteps();
        process_tracking_get_starter_list();
    }
    // Without an installed configuration the result is -1, even though the steps above went
    // through.
    return CvConfigTree::is_configured() ? 0 : -1;
}

int Startd::cpuAffinityOn() {
    return _cpu_affinity != nullptr && StartdLinuxCpuAffinity::modeOn(_cpu_affinity->mode());
}

// Both paths are set together, since the directory of finished steps lies inside the execute
// directory and the sweeps use the two as a pair.
void Startd::setExecuteDir(const string &dir) {
    _execute_dir = dir;
    _terminated_dir = _execute_dir;
    _terminated_dir += "/terminated";
}

// Brings the configured number into 0 through max_starters + dstg_max_starters. With limits 4 and
// 0, a value of 8 becomes 4, -1 becomes the default 1, and 0 stays 0. The upper limit is tested
// second, so it also bounds the default.
int Startd::checkPrestarted(int value, int max_starters, int dstg_max_starters) {
    if (value < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                 value);
        value = 1;
    }
    const int most = max_starters + dstg_max_starters;
    if (value > most) {
        dprintfx(
            D_ALWAYS,
            "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
            "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
            value, max_starters, dstg_max_starters, most);
        value = most;
    }
    return value;
}

// Accepts non-empty parts of letters, digits, '_' and '-', joined by at least two dots.
// "node1.12.0" passes, "node1.12" has one dot too few and "a..b.c" has an empty part. A slash is
// refused, so an accepted id added to a directory name cannot lead out of that directory.
int Startd::validStepId(const char *id) {
    if (id == nullptr || *id == '\0' || strlen(id) > 1024) return 0;
    int dots = 0;
    for (const char *c = id; *c; c++) {
        if (*c == '.') {
            dots++;
            // Refuses a dot at the start, at the end or next to another dot, each of which would
            // leave a part empty.
            if (c == id || c[1] == '\0' || c[1] == '.') return 0;
        } else if (!isalnum((unsigned char)*c) && *c != '_' && *c != '-') {
            return 0;
        }
    }
    return dots >= 2;
}

// Returns 0 when no program is configured or the file may be executed. Otherwise the outcome
// depends on the moment: at start it throws and the daemon ends, later it drains the node, mails
// the administrators and returns -1, so running steps are not lost to a bad setting.
int Startd::checkJobProgram(const char *which, const char *kind, const char *path, int at_start) {
    if (path == nullptr || *path == '\0' || access(path, X_OK) == 0) return 0;
    // Kept because the calls that follow may change errno before it is printed.
    const int err = errno;
    if (at_start)
        throw new CvError(D_ALWAYS, 1, nullptr,
                          "Access error for %s program, %s. errno = %d: %s, aborting%s\n", which, path, err,
                          strerror(err), strcmp(which, "prolog") == 0 ? "." : "");
    dprintfx(D_ALWAYS, "Access error for %s program, %s. errno = %d: %s, draining node.\n", which, path, err,
             strerror(err));
    startDrainThread();
    PrologErrorMail(kind, path);
    return -1;
}

// Applies the installed configuration, both at start (from config) and on each reread (from
// do_reconfig). Steps that must happen once are tied to at_start or to _machine still being null.
// A CvError thrown here is caught by those two callers, which end the process, so a missing
// starter or release directory is fatal on a reread too.
void Startd::init_params() {
    CvNetProcess::init_params();
    raiseDaemonThreads();
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    const CvCluster *c = cluster();
    // Copied now, because _first_config is cleared at the very end and init_power_params still
    // needs to know.
    const int at_start = _first_config;
    if (at_start && check_for_multiple_startd() == -2) {
        dprintfx(D_ALWAYS, "Another copy of Corv_startd is already running on this machine. Exiting!\n");
        ::exit(1);
    }
    if (c != nullptr) {
        _switch_table_action = c->get_string(KW_ACTION_ON_SWITCH_TABLE_ERROR);
        dprintfx(D_STARTD, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", _switch_table_action.chars());
    }
    // Must come before the machine is given its execute directory and before cleanup_execute_dir
    // creates the directories.
    if (ls != nullptr) setExecuteDir(string(ls->execute_dir()));
    if (_cpu_affinity != nullptr && ls != nullptr) {
        string mode("NONE");
        if (CvStanza *st = CvConfigTree::find_stanza(ls->host_name().chars(), CV_MACHINE)) {
            mode = st->get_string(KW_CPU_AFFINITY);
            // The stanza came with a reference, which is released once the mode has been copied
            // into the string.
            st->rel_ref(__PRETTY_FUNCTION__);
        }
        _cpu_affinity->setMode(mode);
    }
    cv_set_machine_factor(getMachineFactor());
    // Made on the first pass with local settings and kept afterwards, so rereads change the
    // existing record and pointers to it stay good.
    if (_machine == nullptr && ls != nullptr) {
        _machine = dynamic_cast<StartdMachine *>(machineNamed(ls->host_name().chars()));
        if (_machine == nullptr)
            refuseStart("the machine record of %s cannot be made", ls->host_name().chars());
    }
    if (_machine != nullptr) {
        _machine->lock(__PRETTY_FUNCTION__);
        _machine->set_execute_dir(_execute_dir);
        _machine->reset();
        if (at_start) {
            // The boot state is recorded on the first configuration alone; a reread would
            // otherwise take a state changed since then for the state at boot. SMT_NOT_SUPPORTED
            // is the starting value handed to the query.
            SmtStateType smt = SMT_NOT_SUPPORTED;
            _machine->buildSmtOrigState(&smt);
            _machine->setSmtOrigState(smt);
            _machine->setSmtState(smt);
            dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", __PRETTY_FUNCTION__,
                     enum_to_string(smt));
        }
        _machine->unlock(__PRETTY_FUNCTION__);
    }
    if (c != nullptr) {
        const char *starter = c->get_string(KW_STARTER);
        if (starter == nullptr || *starter == '\0')
            throw new CvError(D_ALWAYS, 1, nullptr,
                              "No Starter executable specified in config file, aborting\n");
    }
    if (_machine != nullptr) _machine->initState();
    if (ls != nullptr && *ls->release_dir() == '\0')
        throw new CvError(D_ALWAYS, 1, nullptr, "RELEASEDIR not specified in config file, aborting\n");
    if (c != nullptr) {
        // Each bad program is reported (and mailed) on its own; at start
        // the first one ends the daemon.
        checkJobProgram("prolog", "job_prolog", c->get_string(KW_JOB_PROLOG), at_start);
        checkJobProgram("epilog", "job_epilog", c->get_string(KW_JOB_EPILOG), at_start);
    }
    cleanup_execute_dir();
    configureSwitchAdapters();
    if (_machine != nullptr) {
        // A negative or missing limit means one starter per online processor: 16 processors give
        // 16. If the system cannot tell the number, 1 is used.
        int max = ls != nullptr ? ls->max_starters() : -1;
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        if (max < 0) max = cpus > 0 ? (int)cpus : 1;
        const int prestarted = checkPrestarted(config_int(KW_PRESTARTED_STARTERS, 1), max, 0);
        std::vector<CvRunclass> classes;
        for (const string &name : CvConfigTree::stanza_names(CV_CLASS_STANZA))
            if (name != "default") classes.push_back(CvRunclass(name, max, 0));
        // The new policy takes over the starters in use of the previous one.
        _machine->lock(__PRETTY_FUNCTION__);
        // From here to the unlock the machine stays locked, so a report made by another thread
        // does not mix old and new policy. The starter counts were worked out before, to keep the
        // locked part short.
        _machine->set_cpus(cpus > 0 ? (int)cpus : 1);
        describeMachine(ls != nullptr ? ls->host_name().chars() : _machine->name().chars());
        _machine->setCurrentRunpolicy(max, classes);
        // Written after setCurrentRunpolicy, so that it goes into the policy just installed.
        _machine->runpolicy().prestarted_starters = prestarted;
        _machine->set_machine_speed(getMachineFactor());
        _machine->stampConfiguration();
        if (c != nullptr)
            _machine->set_policy_expressions(
                string(c->get_string(KW_SUSPEND)), string(c->get_string(KW_CONTINUE)),
                string(c->get_string(KW_VACATE)), string(c->get_string(KW_KILL)), prestarted);
        else
            _machine->set_policy_expressions(string(), string(), string(), string(), prestarted);
        // The START text travels in the machine report; the parsed form is the daemon's.
        if (c != nullptr && !_machine->runpolicy().set_start_text(string(c->get_string(KW_START))))
            _machine->runpolicy().set_start(copy_expr(c->get_expr(KW_START)));
        _machine->unlock(__PRETTY_FUNCTION__);
    }
    init_power_params(at_start);
    // Reached only when nothing above threw, so later calls count as rereads.
    _first_config = 0;
}

// What the machine is, for the machine report: the architecture and the
// operating system of the running kernel, and the features and pools of
// the machine's stanza (its default stanza's when it names none). Called
// with the machine locked; a reconfiguration replaces all four.
void Startd::describeMachine(const char *host) {
    struct utsname u;
    // If uname fails, the previous architecture and system name are kept.
    if (uname(&u) == 0) {
        _machine->set_architecture(string(u.machine));
        _machine->set_opsys(string(u.sysname));
    }
    // Emptied first, because the loops below append; without this each reread would add the same
    // features and pools again.
    _machine->set_feature_list(nullptr);
    _machine->set_pool_list(nullptr);
    CvStanza *st = CvConfigTree::find_stanza(host, CV_MACHINE);
    // Nothing to release on this path. The machine is then left without features and pools.
    if (st == nullptr) return;
    for (const string &f : st->get_list(KW_FEATURE)) _machine->append_feature(f);
    for (const string &p : st->get_list(KW_POOL_LIST)) {
        char *end = nullptr;
        // The whole text has to be a number from 0 to INT_MAX. "12" is taken, while "12a", "-1"
        // and an empty text are logged and left out. The end pointer tells "0" from a text without
        // digits, for which strtol also returns 0.
        const long n = strtol(p.chars(), &end, 10);
        if (end != p.chars() && *end == '\0' && n >= 0 && n <= INT_MAX)
            _machine->append_pool((int)n);
        else
            dprintfx(D_ALWAYS, "The pool \"%s\" of machine %s is not a number; it is left out.\n", p.chars(),
                     host);
    }
    st->rel_ref(__PRETTY_FUNCTION__);
}

// Writes the letter for a prolog or epilog that cannot be executed. It says that the node is being
// drained, so checkJobProgram starts the drain before calling it.
void Startd::PrologErrorMail(const char *kind, const char *path) {
    dprintfx(D_STARTD, "Reporting %s access error to administrators.\n", kind);
    const char *machine = _machine != nullptr ? _machine->name().chars() : "";
    string body, line;
    line.sprintf("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, machine);
    body += line;
    line.sprintf("The %s daemon on \"%s\" is being drained.\n\n", programName().chars(), machine);
    body += line;
    body += "Please verify that the prolog/epilog file indicated exists on this machine,\n";
    body += "that the file is in the correct directory, and that the directory and the \n";
    body += "file have the correct access permissions.  If the file is not going to be \n";
    body += "available on the machine, remove the specification in the the Corv_config file.\n\n\n";
    body += "Once the prolog/epilog problem has been corrected, use the following  \n";
    body += "procedure to resume the startd: \n\n";
    body += "\texec:  cvctl -h <host> reconfig.\n";
    body += "\tverify in all of the logs that there are no more errors - if any errors \n";
    body += "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n";
    body += "\tWhen reconfig has been executed with out any errors,\n\n";
    body += "\texec:  cvctl -h <host> resume.\n";
    // The line end in the subject is harmless, as mailAdministrators strips it.
    mailAdministrators("Corvane Reconfig Problem\n", body);
}

// Wraps do_reconfig so that a CvError raised while settings are applied ends the process with the
// error explained, as at start, instead of leaving half of the new settings in force.
void Startd::reconfig() {
    try {
        do_reconfig();
    } catch (CvError *e) {
        e->explain(1);
        delete e;
        fflush(nullptr);
        ::_exit(1);
    }
}

// Rereads the files and then brings everything that depends on them in line. handleSighup calls it
// with the Configuration write lock held, so other threads are not reading settings while they
// change.
void Startd::do_reconfig() {
    if (_shutting_down_flag) return;
    dprintfx(D_STARTD, "Rereading configuration files.\n");
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(theConfig());
    if (pc != nullptr && CvConfigTree::is_configured()) {
        string why;
        pc->reread(&why);  // a configuration that cannot be read leaves the installed one
    }
    init_params();
    // Nonzero while a reread for the switch adapters is going on. Process tracking and the notice
    // to the prestarter are skipped in that case.
    const int for_adapters = adapterRereadRunning();
    reviewWindows();
    if (!for_adapters) process_tracking_start();
    // Comes after init_params so that the periods are computed from the settings just read.
    init_wakeup_timers();
    if (!for_adapters) _starter_table.postPrestarter(POST_RECONFIG);
    if (_machine != nullptr) {
        _machine->lock(__PRETTY_FUNCTION__);
        _machine->setChangebits();
        _machine->unlock(__PRETTY_FUNCTION__);
    }
    queueCollector(new SendAllAdaptersOutboundTransaction());
}

void Startd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGPIPE);
}

// Opens the daemon for business in a fixed order: timers, stream listener, held messages, Unix
// listeners, prestarted starters, drain. A listener that cannot start gives -1, while a failed
// prestarter thread ends the process.
int Startd::startThreads() {
    queueCollector(new SendAllAdaptersOutboundTransaction());
    init_wakeup_timers();
    if (startStreamConnectionThread() < 0) return -1;
    // The port takes the children's answers now.
    std::vector<HierarchicalCommunique *> held;
    // The flag and the swap change under one lock, so a message that is held back under this lock
    // is either in the list taken here or finds _listening set. The sending below runs without the
    // lock.
    _held_lock.p();
    _listening = true;
    held.swap(_held_messages);
    _held_lock.v();
    for (HierarchicalCommunique *m : held) sendToChildren(m);
    if (startUnixConnectionThread() < 0) return -1;
    if (startUnixDgramConnectionThread() < 0) return -1;
    if (_starter_table.startPrestartersThread() < 0) {
        dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", -1);
        ::exit(1);
    }
    // Left to the end, so that the drain requested with -d acts on a starter table that is already
    // at work.
    if (_drain_at_start) drainStartd();
    return 0;
}

// ---- timers --------------------------------------------------------------------

StartdTimerIntervals Startd::timerIntervals(int polling, int polls, int acct_policy, int limit_policy,
                                            int polls_per_update, int detail, int power) {
    // Turns settings in seconds into timer periods in milliseconds, without touching the daemon's
    // state. With polling 5, 24 polls, accounting 300, limit 0 and no detail, the context timer
    // gets 5000, the limit timer 5000 * 24 = 120000, and the two accounting timers 0. A period of
    // 0 leaves that timer off.
    StartdTimerIntervals t{};
    // Periods in 64 bits: a period beyond the timer's range takes the
    // default, as 0 does.
    const int64_t kMaxMs = 2147483647;
    // The check has to come before the int multiplications below, which would overflow. A polling
    // period of 3000000 seconds would be 3000000000 ms, above the maximum, and so becomes 0 and
    // then the default 5000.
    if ((int64_t)polling * 1000 > kMaxMs) polling = 0;
    if ((int64_t)acct_policy * 1000 > kMaxMs) acct_policy = 0;
    if ((int64_t)limit_policy * 1000 > kMaxMs) limit_policy = 0;
    int P = polling * 1000;
    if (polling == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", 0);
        P = 5000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", P / 1000);
    // A value of 0 keeps the number passed in, which init_wakeup_timers fills with the one in
    // force.
    if (polls != 0)
        polls_per_update = polls;
    else
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update);
    int A = acct_policy * 1000;
    if (acct_policy == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", 0);
        A = 300000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", A / 1000);
    int L = limit_policy * 1000;
    if (limit_policy == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", 0);
        // The default limit period is one report interval. The product is formed in 64 bits and
        // capped, since two large settings can pass the int range together even when each fits
        // alone.
        const int64_t l = (int64_t)P * polls_per_update;
        L = l > kMaxMs ? (int)kMaxMs : (int)l;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", L / 1000);
    // Without detailed accounting there is no accounting tick, and G is 0.
    const int G = detail ? A : 0;
    // The limits are checked at least as often as the accounting is due,
    // whether or not detailed accounting is on.
    const int M = L < A ? L : A;
    t.context = P;
    // When both periods are equal, one timer does both jobs and the separate ones stay off. With
    // detail on, accounting 300 and limit 600, M is cut to 300000, equals G, and the joint timer
    // runs. With limit 120 the periods differ, so accounting runs at 300000 and the limits at
    // 120000.
    t.job_acct_limit = G == M ? M : 0;
    t.acct = G == M ? 0 : G;
    t.limit = G == M ? 0 : M;
    t.terminated_job = 3600000;
    t.status = 2000;
    // The power timer runs each 10 seconds while a power policy is on.
    t.power_status = power ? 10000 : 0;
    t.polls_per_update = polls_per_update;
    return t;
}

void Startd::init_wakeup_timers() {
    // A quick way out before the settings are read. The test that counts is the second one, made
    // under shutdown_lock.
    if (_shutting_down_flag) return;
    const StartdTimerIntervals t =
        timerIntervals(config_int(KW_POLLING_FREQUENCY, 5), config_int(KW_POLLS_PER_UPDATE, 24),
                       config_int(KW_JOB_ACCT_Q_POLICY, 300), config_int(KW_JOB_LIMIT_POLICY, 0),
                       _polls_per_update, detailAccounting(), powerPolicyOn());
    shutdown_lock.p();
    // shutdownDaemon sets the flag under this same lock and cancels the timers afterwards. Testing
    // again here keeps a late reread from arming timers that have just been cancelled.
    if (!_shutting_down_flag) {
        _polls_per_update = t.polls_per_update;
        _context_timer.update_interval(t.context);
        _job_acct_limit_timer.update_interval(t.job_acct_limit);
        _acct_timer.update_interval(t.acct);
        _limit_timer.update_interval(t.limit);
        _terminated_job_timer.update_interval(t.terminated_job);
        _status_timer.update_interval(t.status);
        _power_status_timer.update_interval(t.power_status);
    }
    shutdown_lock.v();
}

// With for_good each timer is stopped; otherwise its interval is set to 0. Either way the call
// returns after the waits below, when the ticks that were running have ended.
void Startd::cancelAllTimers(bool for_good) {
    StartdTimer *timers[] = {&_context_timer,        &_acct_timer,   &_limit_timer,
                             &_terminated_job_timer, &_status_timer, &_power_status_timer,
                             &_job_acct_limit_timer};
    for (StartdTimer *t : timers) {
        if (for_good)
            t->stop();
        else
            t->update_interval(0);
    }
    // A second pass, so that all timers are told to stop before the first wait begins and none
    // starts a new round while another is waited for.
    for (StartdTimer *t : timers) t->wait_till_inactive();
}

void Startd::promptReport() {
    // updateContext reports when it finds the count at 0, so clearing it makes the poll woken here
    // send a report instead of waiting for its turn.
    _poll_count = 0;
    if (!_shutting_down_flag) _context_timer.wakeup();
}

// Asks for an early poll but leaves the count alone, so the poll reports only if its turn has
// come. Compare promptReport, which forces the report.
void Startd::wakeContext() {
    if (_shutting_down_flag) return;
    if (_machine != nullptr && _machine->suppressUpdates()) return;
    _context_timer.wakeup();
}

void Startd::contextTick() {
    check_orphan();
    updateContext();
}

// One poll of the machine. Adapters, run policy, load and windows are looked at each time, while
// the report to the collector goes out only when the count is 0. With a 5 second period and 24
// polls per update that makes one report in 120 seconds, besides those prompted.
void Startd::updateContext() {
    if (_shutting_down_flag) return;
    setup_gnz_subscription();
    checkReconfigAdapters();
    try {
        _starter_table.evaluate_situation();
    } catch (CvError *e) {
        // A run policy that cannot be evaluated leaves the daemon nothing
        // to decide with.
        e->explain(1);
        delete e;
        ::_exit(1);
    }
    if (_machine != nullptr) {
        _machine->evaluateLoad();
        _machine->evaluateConfig();
    }
    restoreWindows();
    if (_poll_count == 0 && _machine != nullptr) {
        _machine->memoryRealVirtual();
        // The custom metric command runs before the machine is locked: the
        // report waits for it, the machine's other users do not.
        const CvCluster *c = cluster();
        const char *metric_cmd = c != nullptr ? c->get_string(KW_CUSTOM_METRIC_COMMAND) : "";
        const int has_metric = metric_cmd != nullptr && *metric_cmd != '\0';
        // Run only when a command is configured. The result is stored further down, under the
        // lock.
        const int metric = has_metric ? _machine->forkCustomMetric(metric_cmd) : 0;
        _machine->lock(__PRETTY_FUNCTION__);
        if (has_metric) _machine->set_custom_metric(metric);
        // The state text is built in two steps, the machine's own part first and then what the
        // starter table makes of it, and stored while the machine is still locked.
        string state;
        _machine->getStateInfo(state);
        _starter_table.getGlobalStateInfo(state);
        _machine->set_startd_state(state);
        _machine->set_startd_ckptversion(2);
        _machine->set_startd_running(_starter_table.startersInUse());
        _machine->unlock(__PRETTY_FUNCTION__);
        // Queued after the machine is unlocked, so the queue is not entered with that lock held.
        queueCollector(new SendContextOutboundTransaction());
    }
    int n = _poll_count + 1;
    // The comparison is >= and not ==, because a reread may lower _polls_per_update below the
    // present count. With 24 polls, 23 + 1 wraps to 0 and the next poll reports.
    if (n >= _polls_per_update) n = 0;
    _poll_count = n;
}

void Startd::acctTick() { _starter_table.send_acct_totals(); }

void Startd::limitTick() { _starter_table.job_limit_check(); }

// Stands in for limitTick and acctTick when timerIntervals found their periods equal. The limits
// are checked before the totals are sent.
void Startd::jobAcctLimitTick() {
    _starter_table.job_limit_check();
    _starter_table.send_acct_totals();
}

// The timer fires hourly, and a status file has to be at least 60 minutes old to be handled again.
void Startd::terminatedJobTick() { check_terminated_dir(60); }

void Startd::statusTick() { _starter_table.checkStatusUpdates(); }

void Startd::check_orphan() {
    // A parent that went away leaves the daemon to another process (init or
    // a subreaper); a master that is itself process 1 (a container's first
    // process) is still the parent the daemon started under.
    if (_shutting_down_flag || getppid() == _start_parent) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    // The steps are told to vacate before the shutdown thread starts and sends SIGTERM to the
    // starters.
    _starter_table.vacateAll();
    sigShutdown();
}

// ---- signals and shutdown --------------------------------------------------------

void Startd::handleSigint() {
    dprintfx(D_STARTD, "Received SIGINT.\n");
    // This path skips shutdownDaemon altogether: no starter is signalled and no transaction is
    // sent. Flushing keeps buffered output, which _exit would drop.
    fflush(nullptr);
    ::_exit(1);
}

void Startd::handleSigquit() {
    dprintfx(D_STARTD, "SIGQUIT occurred, shutting down startd.\n");
    fflush(nullptr);
    ::_exit(1);
}

void Startd::handleSigterm() {
    dprintfx(D_STARTD, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

// Rereads the configuration with the write lock held from before the files are read until the new
// settings are in place, then prompts a report so the change is seen soon.
void Startd::handleSighup() {
    static const char *const fn = "virtual void Startd::handleSighup()";
    dprintfx(D_STARTD, "SIGHUP occurred.\n");
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    // A reread runs alone: every other thread holds the lock shared while
    // it works.
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             cfg.state());
    cfg.p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
    reconfig();
    // The next poll runs at once and, the counter being 0, reports.
    if (!_shutting_down_flag) promptReport();
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
    cfg.v();
}

// The shutdown waits for starters, queues and locks, so it gets a thread of its own and the signal
// handling goes on. If that thread cannot be made there is no way to shut down in order, and the
// process ends at once.
void Startd::sigShutdown() {
    int rc = Thread::start(Thread::default_attrs, &Startd::startShutdown, this, 0, "Startd::startShutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        ::_exit(1);
    }
}

namespace {

// The hand-over between the shutdown thread and the thread that queues for
// the Configuration write lock on its behalf.
struct ConfigTaker {
    // Guards got and abandoned, so that the two threads agree on who gave up first. The struct is
    // held through shared pointers because either thread may be the last to use it.
    std::mutex m;
    std::condition_variable cv;
    int got = 0;
    int abandoned = 0;
};

// Thread body that waits for the write lock, however long that takes. Its argument is a
// heap-allocated shared pointer, which it copies and deletes, so the state lives on even if the
// shutdown thread has stopped waiting.
void take_configuration(void *arg) {
    std::shared_ptr<ConfigTaker> *held = static_cast<std::shared_ptr<ConfigTaker> *>(arg);
    std::shared_ptr<ConfigTaker> t = *held;
    delete held;
    // Waits without holding t->m; otherwise the shutdown thread could not time out and mark the
    // wait as abandoned.
    SemaphoreConfig::instance().p();
    std::lock_guard<std::mutex> g(t->m);
    if (t->abandoned) {
        // The shutdown went on without it: nobody is to hold it now.
        SemaphoreConfig::instance().v();
        return;
    }
    // The lock is left held on purpose. The shutdown thread goes on to end the process, and no
    // transaction may start in between.
    t->got = 1;
    t->cv.notify_all();
}

}  // namespace

// Waits at most ms milliseconds for the Configuration write lock, through a helper thread because
// the semaphore is taken with a plain p(). Returns 1 when the lock is held and 0 when the shutdown
// has to go on without it.
int Startd::takeConfigurationForShutdown(long ms) {
    static const char *const fn = "Startd::shutdown";
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             cfg.state());
    std::shared_ptr<ConfigTaker> t = std::make_shared<ConfigTaker>();
    std::shared_ptr<ConfigTaker> *arg = new std::shared_ptr<ConfigTaker>(t);
    if (Thread::start(Thread::default_attrs, take_configuration, arg, 0, "Startd::takeConfiguration") < 0) {
        // The thread did not start, so the argument it would have deleted is freed here.
        delete arg;
        dprintfx(D_ALWAYS, "%s: Cannot wait for the Configuration lock; shutting down without it.\n", fn);
        return 0;
    }
    std::unique_lock<std::mutex> g(t->m);
    // The condition covers both a helper that was done before the wait began and a wake-up without
    // cause. The mutex is held again when wait_for returns, so setting abandoned cannot cross with
    // the helper setting got.
    if (!t->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return t->got != 0; })) {
        t->abandoned = 1;
        dprintfx(D_ALWAYS,
                 "%s: The Configuration lock is still held after %ld seconds; shutting down without it.\n",
                 fn, ms / 1000);
        return 0;
    }
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
    return 1;
}

// Static entry point for Thread::start, which passes the object as a plain pointer.
void Startd::startShutdown(void *self) { static_cast<Startd *>(self)->shutdownDaemon(); }

// Ends the daemon in order: signal the starters, announce the shutdown, wait for the starters,
// stop the timers, close the framework, take the Configuration lock and exit. It does not return,
// except to a second caller who finds the shutdown already begun.
void Startd::shutdownDaemon() {
    static const char *const fn = "Startd::shutdown";
    dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", fn, shutdown_lock.value());
    shutdown_lock.p();
    dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", fn, shutdown_lock.value());
    // SIGTERM and a lost parent can both ask for a shutdown. The flag is tested and set under the
    // lock, so just one thread carries it out.
    if (_shutting_down_flag) {
        dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, shutdown_lock.value());
        shutdown_lock.v();
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    _shutting_down_flag = 1;
    _starter_table.kill_starters(SIGTERM);
    Semaphore *sync = new Semaphore(1, 0);
    // Uses up the semaphore's single count, so the p() further down blocks until the shutdown
    // transaction gives it back.
    sync->p();
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, %d shared "
             "locks\n",
             fn, sync->state(), sync->shared_count());
    const int queued = queueCollector(new StartdShutdownOutboundTransaction(sync));
    // The wait gives the lock up while it waits, so that ending steps can
    // take it shared.
    _starter_table.active_starters_wait();
    _starter_table.cleanPrestarters();
    shutdown_lock.v();
    // The timers cannot be armed again after this, because init_wakeup_timers tests the flag under
    // shutdown_lock.
    cancelAllTimers();
    // Waits for the announcement only if it was queued. Otherwise nobody would release sync and
    // the daemon would hang here.
    if (queued) {
        sync->p();
        sync->v();
    }
    // The framework's shutdown first: it stops the listeners, interrupts the
    // connections and waits for the senders of its queues, which take the
    // Configuration lock shared for each transaction. Then no transaction
    // may still run when the process ends; one that keeps its hold for long
    // does not keep the daemon from ending.
    CvNetProcess::shutdown(0);
    takeConfigurationForShutdown(kShutdownConfigWaitMs);
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    Printer *p = Printer::defPrinter();
    // Printing is turned off after the last message, so threads still running add nothing behind
    // it.
    if (p != nullptr) p->disablePrint();
    // Given up this late so that a new daemon on this machine cannot start while the old one is
    // still at work.
    releaseInstanceLock();
    fflush(nullptr);
    ::_exit(0);
}

// ---- small services --------------------------------------------------------------

void Startd::xEvent() {
    if (_machine == nullptr) return;
    // The time is recorded even when updates are suppressed; just the early poll is left out then.
    _machine->set_last_x_event(startd_sampler::now_seconds());
    if (!_machine->suppressUpdates() && !_shutting_down_flag) _context_timer.wakeup();
}

// Counts a job event under the exclusive lock, while jobCount and the performance data request
// read under the shared one. A code without a slot is ignored.
void Startd::incrJobCount(int code) {
    const int i = job_counter_index(code);
    if (i < 0) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "Startd::incrJobCount",
             count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "Startd::incrJobCount", count_lock.value());
    _job_counters[i]++;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "Startd::incrJobCounts",
             count_lock.value());
    count_lock.v();
}

// An unknown code gives 0, the same answer as a counter that has not moved.
int Startd::jobCount(int code) {
    const int i = job_counter_index(code);
    if (i < 0) return 0;
    count_lock.pr();
    const int n = _job_counters[i];
    count_lock.v();
    return n;
}

void Startd::drainStartd() { _starter_table.drain(0); }

void Startd::drainStartdThread(void *self) { static_cast<Startd *>(self)->drainStartd(); }

// Takes over the string behind stepId and deletes it even when there is no daemon to end the step.
void Startd::removeJob(void *stepId) {
    string *id = static_cast<string *>(stepId);
    if (theStartd != nullptr) theStartd->_starter_table.terminate_job(0, *id);
    delete id;
}

void Startd::cmRecovery(string cmName, int seconds) {
    // The central manager counts as lost after timeout times heartbeat interval. With the defaults
    // that is 6 * 300 = 1800 seconds: 1800 is still accepted and 1801 reports the timeout to the
    // master.
    const int threshold =
        config_int(KW_CENTRAL_MANAGER_TIMEOUT, 6) * config_int(KW_CENTRAL_MANAGER_HEARTBEAT_INTERVAL, 300);
    if (seconds <= threshold) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cmName.chars(), seconds);
    if (_machine != nullptr)
        queueStreamMaster(new CMtimeoutOutboundTransaction(cmName));
    else
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", "master");
}

// ---- mail and I/O errors -------------------------------------------------------------

int Startd::mailAdministrators(const char *subject, const string &body, int withLogTail) {
    // Sends body to the configured administrators and returns the mailer's result. Without a
    // cluster configuration the recipient list is empty and is passed on that way.
    const CvCluster *c = cluster();
    string recipients;
    if (c != nullptr)
        for (const string &a : c->get_list(KW_CORV_ADMIN)) {
            // The addresses are joined with blanks, one after each address, the last included.
            recipients += a;
            recipients += " ";
        }
    // A header field holds no line end: the subject's own goes.
    string title(subject ? subject : "");
    while (title.length() > 0 && title.chars()[title.length() - 1] == '\n')
        title = string(title.chars(), title.length() - 1);
    LocalMailer mail;
    mail.initialize(recipients, string(""), title);
    mail.append_text(body.chars());
    // The log's tail is added after the body, so the reader meets the message first.
    if (withLogTail) tailLogIntoMail(mail);
    return mail.send();
}

void Startd::handleIOerror() {
    // Repeated errors drain the node again but do not mail again, so a full disk does not flood
    // the administrators.
    if (_io_error_mail == 0) {
        _io_error_mail = 1;
        ioErrorMail();
    }
    startDrainThread();
}

// Draining runs on a thread of its own, so the caller, which may be in the middle of a failed
// write or a reread, does not wait for it. A daemon that cannot drain when it has to ends instead.
void Startd::startDrainThread() {
    int rc = Thread::start(Thread::default_attrs, &Startd::drainStartdThread, this, 0, "Startd::drainStartd");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        ::_exit(1);
    }
}

void Startd::ioErrorMail() {
    Printer *p = Printer::defPrinter();
    const string log = p != nullptr ? p->log_file() : string("");
    const char *slash = strrchr(log.chars(), '/');
    // Uses the file name behind the last slash, or the whole text when there is none.
    const char *base = slash != nullptr ? slash + 1 : log.chars();
    const char *machine = _machine != nullptr ? _machine->name().chars() : "";
    dprintfx(D_STARTD, "Reporting file I/O error to administrators.\n");
    string body;
    body.sprintf("%s Error attempting to write a status file on \"%s\"\n", base, machine);
    string more;
    more.sprintf("The %s daemon on \"%s\" is being drained.\n\n", programName().chars(), machine);
    body += more;
    // The log's tail, read directly (no shell: the log's name is a setting).
    const int lines = 20;
    std::vector<std::string> tail;
    FILE *f = log.empty() ? nullptr : fopen(log.chars(), "r");
    if (f != nullptr) {
        char buf[8192];
        while (fgets(buf, sizeof buf, f) != nullptr) {
            tail.push_back(buf);
            // Keeps a window of the latest 20 pieces: when the 21st arrives, the oldest is
            // dropped. A piece is what fgets returns, so a line longer than the buffer takes up
            // more than one place.
            if ((int)tail.size() > lines) tail.erase(tail.begin());
        }
        fclose(f);
        more.sprintf("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, base);
        body += more;
        for (const std::string &l : tail) body += l.c_str();
    } else {
        // The mail still goes out when the log cannot be read, with this sentence in place of the
        // lines.
        more.sprintf("Can't open %s.temp, unable to append lines from %s\n", log.chars(), log.chars());
        dprintfx(D_ALWAYS, "%s", more.chars());
        body += more;
    }
    more.sprintf("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, base);
    body += more;
    mailAdministrators("Corvane Problem\n", body);
}

// ---- files ---------------------------------------------------------------------

void Startd::delete_status_files(const string &stepId) {
    string status = _terminated_dir;
    status += "/job_status.";
    status += stepId;
    string usage = _terminated_dir;
    usage += "/job_usage.";
    usage += stepId;
    dprintfx(D_STARTD, "Removing status files:\n%s\n%s\n", status.chars(), usage.chars());
    _starter_table.removeHicEntry(stepId.chars());
    if (unlink(status.chars()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS | D_NLS, 32, 21,
                 "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n", dprintf_command(),
                 status.chars(), errno, strerror(errno));
    if (unlink(usage.chars()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS | D_NLS, 32, 24,
                 "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n", dprintf_command(),
                 usage.chars(), errno, strerror(errno));
}

namespace {

// Removes a tree without following symbolic links.
int remove_tree(const std::string &path) {
    struct stat st;
    // A path that does not exist counts as removed, since something else may have deleted it
    // during the walk.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    // lstat describes a link itself, so a link to a directory takes this branch and its target is
    // not entered.
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str());
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // A failure is noted and the loop goes on, so as much as possible is removed. The rmdir
        // below then fails too, because the directory is not empty.
        if (remove_tree(path + "/" + e->d_name) != 0) rc = -1;
    }
    closedir(d);
    if (rmdir(path.c_str()) != 0) rc = -1;
    return rc;
}

// Runs `work` as `uid`/`gid` in a child process and waits for it: 0 when
// it answered 0. The daemon's own identity never changes, so its other
// threads go on creating files and connections as the daemon meanwhile.
template <typename Work>
int as_owner(uid_t uid, gid_t gid, Work work) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The order matters: setuid gives up root, after which the groups could no longer be
        // changed. If any of the three fails the child exits without doing the work, so it is not
        // run under the wrong identity.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        // _exit skips the exit handlers and the stdio buffers inherited from the daemon, which
        // would otherwise be written a second time.
        _exit(work() == 0 ? 0 : 1);
    }
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    // The daemon's own reaper may have collected the child first.
    if (r < 0) return errno == ECHILD ? 0 : -1;
    // A child killed by a signal counts as a failure, as does any exit status other than 0.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

}  // namespace

// Removes a step's directory with the rights of its owner. A uid of -1 means that the owner is
// looked up first, which is how the sweeps call it; if that fails, nothing is removed.
void Startd::cleanup_dir(const char *path, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path);
    struct stat st;
    if (uid == (unsigned)-1) {
        if (stat(path, &st) != 0) {
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                     path, errno);
            return;
        }
        uid = st.st_uid;
    }
    // The tree is emptied with this thread's file-system identity switched
    // to its owner, so a link planted in it cannot make the daemon remove
    // what the owner may not; the empty directory itself sits in a
    // directory only the daemons may write, and goes as the daemon.
    int rc = 0;
    struct stat top;
    const std::string dir(path);
    // A real directory goes through the descriptor walk on this thread. Anything else, such as a
    // link, is handled by remove_tree in a child process.
    if (lstat(path, &top) == 0 && S_ISDIR(top.st_mode)) {
        rc = removeDirAs(path, (uid_t)uid, top.st_gid);
    } else {
        struct stat any;
        // When the path cannot be queried there is no group to take, so the uid's number is used
        // for the gid.
        const gid_t gid = lstat(path, &any) == 0 ? any.st_gid : (gid_t)uid;
        rc = as_owner((uid_t)uid, gid, [&dir]() { return remove_tree(dir); });
    }
    if (rc != 0) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path);
}

void Startd::cleanup_file(const char *path, unsigned uid) {
    if (!strcmp(path, "core")) return;
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path);
    struct stat st;
    // As in cleanup_dir, -1 asks for the owner to be looked up. lstat is used, so for a link it is
    // the link's own owner.
    if (uid == (unsigned)-1) {
        if (lstat(path, &st) != 0)
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                     path, errno);
        else
            uid = st.st_uid;
    }
    struct stat any;
    const gid_t gid = lstat(path, &any) == 0 ? any.st_gid : (gid_t)uid;
    const std::string file(path);
    // The unlink runs in a child process as the owner, so the kernel decides by the owner's rights
    // whether the file may go.
    as_owner((uid_t)uid, gid, [&file]() { return unlink(file.c_str()); });
}

// Makes the execute directory and the terminated directory below it if they are absent. Existing
// ones are left as they are, including their owner, because the chown belongs to a mkdir that
// succeeded.
void Startd::cleanup_execute_dir() {
    if (_execute_dir.empty()) return;
    // The daemon and the starters write the execute directory; finished
    // steps' files are the daemon's alone.
    if (mkdir(_execute_dir.chars(), 0755) == 0 && geteuid() == 0) {
        const CvCluster *c = cluster();
        const char *user = c != nullptr ? c->get_string(KW_CORV_USER) : "";
        // An empty or unknown user name leaves the new directory with the daemon as its owner.
        struct passwd *pw = user != nullptr && *user ? getpwnam(user) : nullptr;
        if (pw != nullptr && chown(_execute_dir.chars(), pw->pw_uid, pw->pw_gid) != 0)
            dprintfx(D_ALWAYS, "Cannot give %s to %s, errno = %d\n", _execute_dir.chars(), user, errno);
    }
    // An existing directory is the normal case on every start but the first.
    if (mkdir(_terminated_dir.chars(), 0700) != 0 && errno != EEXIST)
        dprintfx(D_ALWAYS, "Cannot make %s, errno = %d\n", _terminated_dir.chars(), errno);
}

namespace {

// Names in a directory, read before anything in it changes; `opened`
// tells whether the directory could be read.
std::vector<std::string> dir_names(const char *dir, int *opened = nullptr) {
    // The names are collected before the caller acts, because deleting entries while readdir is
    // running can make it miss some or repeat them.
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    // Tells an empty directory from one that could not be opened, as both give an empty list. On
    // failure errno is still opendir's, and the callers report it.
    if (opened != nullptr) *opened = d != nullptr;
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// A string shorter than the prefix compares unequal, so it needs no length check of its own.
int starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// A link in a swept directory is removed as a link, never followed.
void erase_link(const std::string &path) {
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path.c_str());
    unlink(path.c_str());
}

}  // namespace

int Startd::trustedStatusFile(const char *path) {
    struct stat st;
    // A link fails the test for a regular file, because lstat does not look through it.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Refuses a file that group or others may write: 0644 passes, while 0664 has bit 020 set and
    // fails.
    if (st.st_mode & 022) return 0;
    // Root and the daemon's effective user are accepted as owners right away; otherwise the owner
    // has to be the configured user, looked up by name below.
    if (st.st_uid == 0 || st.st_uid == geteuid()) return 1;
    const CvCluster *c = cluster();
    const char *user = c != nullptr ? c->get_string(KW_CORV_USER) : "";
    struct passwd *pw = user != nullptr && *user ? getpwnam(user) : nullptr;
    return pw != nullptr && pw->pw_uid == st.st_uid;
}

void Startd::sweepDirectoryFailed(const char *what, const string &dir, int err) {
    // The daemon cannot keep its steps without its directories.
    if (starting()) refuseStart("Cannot %s, %s, errno = %d. Exiting.", what, dir.chars(), err);
    dprintfx(D_ALWAYS, "Cannot %s, %s, errno = %d. Exiting.\n", what, dir.chars(), err);
    fflush(nullptr);
    ::_exit(1);
}

// Restores the steps that were running when the daemon last ended and clears out what belongs to
// none. It works on one listing in two passes: status files first, then everything else, because a
// directory or usage file is kept only while its status file exists.
void Startd::rebuildSteps() {
    const std::string exec = _execute_dir.chars();
    int opened = 0;
    const std::vector<std::string> names = dir_names(exec.c_str(), &opened);
    if (!opened) sweepDirectoryFailed("open execute dir", _execute_dir, errno);
    if (mkdir(_terminated_dir.chars(), 0700) != 0 && errno != EEXIST)
        sweepDirectoryFailed("create terminated dir", _terminated_dir, errno);
    for (const std::string &n : names) {
        if (!starts_with(n, "job_status.")) continue;
        const std::string path = exec + "/" + n;
        // 11 is the length of "job_status.", so what remains is the step id.
        const std::string id = n.substr(11);
        if (!validStepId(id.c_str()) || !trustedStatusFile(path.c_str())) {
            // A status file this daemon did not write is never believed.
            cleanup_file(path.c_str(), (unsigned)-1);
            continue;
        }
        _starter_table.reconstruct_step(n.c_str());
    }
    for (const std::string &n : names) {
        const std::string path = exec + "/" + n;
        // Settled by the first pass. Those it refused may be gone by now, so the access tests
        // below see the result and let the matching directories and usage files go as well.
        if (starts_with(n, "job_status.")) continue;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            erase_link(path);
        } else if (S_ISDIR(st.st_mode)) {
            // A step's working directory stays with its status file; the
            // switch adapters' windows stay too.
            if (n != "terminated" && n != "adapters" &&
                (!validStepId(n.c_str()) || access((exec + "/job_status." + n).c_str(), F_OK) != 0))
                cleanup_dir(path.c_str(), (unsigned)-1);
        } else if (starts_with(n, "job_usage.")) {
            // Skips the 10 characters of "job_usage." to get the id and keeps the usage file only
            // next to a status file of the same id.
            if (access((exec + "/job_status." + n.substr(10)).c_str(), F_OK) != 0)
                cleanup_file(path.c_str(), (unsigned)-1);
        } else {
            cleanup_file(path.c_str(), (unsigned)-1);  // nothing else belongs here
        }
    }
    // With 0 minutes the age does not hold anything back, so finished steps left from the previous
    // run are handled right at the start.
    check_terminated_dir(0);
}

// Sweeps the directory of finished steps: status files that are old enough have their step rebuilt
// and its final status processed again, and what belongs to no step is removed. With 60 minutes, a
// file changed 3599 seconds ago waits and one changed 3600 seconds ago is handled.
void Startd::check_terminated_dir(int minutes) {
    const std::string dir = _terminated_dir.chars();
    int opened = 0;
    const std::vector<std::string> names = dir_names(dir.c_str(), &opened);
    if (!opened) sweepDirectoryFailed("open terminated dir", _terminated_dir, errno);
    // Taken once, so all files of a sweep are measured against the same moment.
    const time_t now = time(nullptr);
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        if (starts_with(n, "job_status.") && S_ISREG(st.st_mode)) {
            // Only a status file waits for its age: the step's final status
            // is delivered again once an hour.
            if (now - st.st_mtime < (time_t)minutes * 60) continue;
            // The id starts behind the 11 characters of "job_status.". A bad id, or a file that
            // trustedStatusFile refuses, is removed without being read.
            if (!validStepId(n.c_str() + 11) || !trustedStatusFile(path.c_str())) {
                cleanup_file(path.c_str(), (unsigned)-1);
                continue;
            }
            // Not asked for by a command and with no new job queue host, so the step is processed
            // with the host it was saved with.
            reconstruct_terminated_step(path.c_str(), 0, nullptr);
        } else if (starts_with(n, "job_usage.") && S_ISREG(st.st_mode)) {
            // A usage file waits beside its status file; once that is gone, this or a later sweep
            // removes it.
            if (access((dir + "/job_status." + n.substr(10)).c_str(), F_OK) != 0)
                cleanup_file(path.c_str(), (unsigned)-1);
        } else if (S_ISDIR(st.st_mode)) {
            // Nothing else belongs here: a directory goes with its contents.
            cleanup_dir(path.c_str(), (unsigned)-1);
        } else if (S_ISLNK(st.st_mode)) {
            erase_link(path);
        } else {
            cleanup_file(path.c_str(), (unsigned)-1);
        }
    }
}

// Rebuilds a finished step from its status file and either processes its final status or starts
// collecting its children's statuses again. Returns 1 when the step was restored and had
// terminated. Otherwise its files are deleted and 0 is returned.
int Startd::reconstruct_terminated_step(const char *path, int from_hic, const char *schedd_host) {
    static const char *const fn = "int Startd::reconstruct_terminated_step(char*, int, char*)";
    StartdStep *step = new StartdStep(StartdStep::FLAG_FROM_TERMINATED);
    Job *job = new Job();
    // Holds the job, and the step added to it, until the matching rel_ref at the end.
    job->get_ref(fn);
    job->addStep(step);
    Semaphore &hic = startd_hic_lock();
    dprintfx(D_LOCKING, "%s: Attempting to lock HIC for read, value = %d\n", fn, hic.value());
    // Held shared from before the step is read until its outcome is settled, so a thread wanting
    // this lock exclusively waits for the whole rebuild.
    hic.pr();
    dprintfx(D_LOCKING, "%s: Got HIC read lock, value = %d\n", fn, hic.value());
    const int restored = step->reconstruct(path, _terminated_dir.chars());
    StatusFile named{string(path)};
    // The job id is the host and the job number taken from the file name, joined by a dot, without
    // the step's own number.
    string jid = named.host();
    jid += ".";
    jid += named.jobNumber();
    job->set_id(jid);
    // A caller that names a host redirects the job to it and has the accounting sent along.
    if (schedd_host != nullptr) {
        job->set_schedd_host(string(schedd_host));
        step->Flags |= StartdStep::FLAG_SEND_ACCOUNTING;
        dprintfx(D_STARTD, "%s: Schedd host of job %s is changed to %s.\n", fn, jid.chars(), schedd_host);
    }
    int ok = 0;
    if (restored && step->isTerminated()) {
        step->StarterPid = 0;
        int collecting = 0;
        // Covers the start of the collection and the two fields set with it, so a thread taking
        // this lock to record a child's status does not see them half changed.
        step->childrenStatusLock.p();
        if (from_hic) {
            // The command that asked collects this node's status itself.
            step->collectedState = Status::NONE;
        } else {
            dprintfx(D_STARTD, "%s: Recontruct request is not from HIC .\n", fn);
            // Only a hierarchical step has children to ask. When the collection starts, this
            // node's own status stays owed and processStatus is not called here.
            collecting = step->hierarchical() ? step->reCollectHierStatus() : 0;
            step->ownStatusOwed = collecting;
        }
        step->childrenStatusLock.v();
        // Where the statuses of the step's children find it.
        if (from_hic || collecting) _starter_table.addHicEntry(step);
        if (!collecting) {
            dprintfx(D_STARTD, "%s: Recontruct request is from HIC or recollection is not required .\n", fn);
            // processStatus is called with the step's status lock held. This path serves requests
            // from a command and steps with nothing left to collect.
            step->statusLock.p();
            step->processStatus();
            step->statusLock.v();
        }
        ok = 1;
    } else {
        // The file could not be read back, or the step had not ended. Its files go, so that the
        // next sweep does not try the same one again.
        step->failedRecovery();
        delete_status_files(step->id());
    }
    hic.v();
    job->rel_ref(fn);
    return ok;
}
