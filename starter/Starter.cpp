// Corv_starter's process object (see Starter.h).
#include "starter/Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvPrinters.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/threads/Thread.h"
#include "starter/StarterCommands.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/tx/StarterOutbound.h"

// Lets code that gets no object, such as the signal handler coredump_handler, reach the starter.
// Null before construction and after destruction.
Starter *Starter::theStarter = nullptr;
// The label at the head of log lines, separate from the member _step_id that names the step to
// run. It keeps this text until processJob builds the real one.
string Starter::step_id("<Uninitialized Job>");

namespace {

// The log's descriptor for the core-dump handler (no formatting there), and
// the directory the core goes to when -C cannot be entered.
int g_core_log_fd = -1;
// A plain array, since a signal handler reads it. Empty means that setCoreDumpHandlers could not
// prepare the directory.
char g_core_fallback[PATH_MAX] = "";

const char *const kPollingName = "POLLING_FEQUENCY";
const long kDefaultOrphanMs = 5000;

}  // namespace

// ------------------------------------------------------------ OrphanTimerEvent

void OrphanTimerEvent::post_ready() {
    // check_orphan sets the timer again itself, so each expiry leads to one check and at most one
    // new wait.
    if (_owner) _owner->check_orphan();
}

// ----------------------------------------------------------------- StarterStep

Step *StarterStep::createStarterStep() { return new StarterStep(); }

// A step that arrives on a transaction with this route flag counts as valid without Step's own
// check. All others, and steps verified outside a transaction, go through it.
int StarterStep::verify_content() {
    TransAction *tx = static_cast<TransAction *>(Thread::current()->transaction());
    if (tx && tx->routeFlag() == 0x54000058u) return 1;
    return Step::verify_content();
}

// --------------------------------------------------------------------- Starter

Starter::Starter(int kind)
    : CvSingleNetProcess(kind),
      _orphan_event(this),
      _job_mgr(nullptr),
      _job(nullptr),
      _recovery(0),
      _request_outcome(OUTCOME_NONE),
      _reconfig_adapters(0),
      _dynamic_adapters(0),
      _orphan_period_ms(kDefaultOrphanMs),
      _admin_uid(static_cast<uid_t>(-1)),
      _admin_gid(static_cast<gid_t>(-1)) {
    theStarter = this;
}

Starter::~Starter() {
    // The timer goes first, as its event points back at this object and must not fire while it is
    // being taken apart.
    _orphan_timer.cancel();
    if (_job_mgr) _job_mgr->dropUePrologProcess();
    if (_job) _job->rel_ref("Starter");
    // Cleared only when it still names this object, so destroying an older starter leaves a newer
    // one registered.
    if (theStarter == this) theStarter = nullptr;
}

const char *Starter::myName() { return starterName; }

const char *Starter::myDCEName() { return starterName; }

CvConfig *Starter::allocateConfig() { return new CvConfigStart(); }

// Null until startThreads has formed the path.
const char *Starter::netprocessUnixPath() {
    return _unix_socket_path.empty() ? nullptr : _unix_socket_path.chars();
}

string Starter::configuredComm() const {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls ? string(ls->comm_dir()) : string();
}

// Accepts host.job.step, where the host may hold dots itself: "node1.12.0" and "node1.site.12.0"
// pass. "node1.12" has too few parts and "node1.x.0" has a job that is no number. A slash is not
// among the allowed characters, so the id cannot name another directory.
int Starter::validStepId(const char *id) {
    if (!id || !*id) return 0;
    int dots = 0;
    for (const char *p = id; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return 0;
        if (c == '.') {
            // No empty part, and nothing that walks up a directory.
            if (p == id || p[1] == '.' || p[1] == '\0') return 0;
            ++dots;
        }
    }
    if (dots < 2) return 0;
    // The last two parts are the job and step numbers.
    const char *last = strrchr(id, '.');
    // The search back for the dot before the job number. In "node1.site.12.0" `last` is the dot
    // before 0 and `prev` the one before 12. Neither number can be empty, because the loop above
    // refused neighbouring dots and a dot at the end.
    const char *prev = last - 1;
    while (prev > id && *prev != '.') --prev;
    for (const char *p = prev + 1; p < last; ++p)
        if (*p < '0' || *p > '9') return 0;
    for (const char *p = last + 1; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

long Starter::orphanPeriodFor(const char *text) {
    long long seconds = 0;
    bool ok = text && *text;
    if (ok) {
        char *end = nullptr;
        // strtoll reports overflow through errno and does not clear it on success, so an old error
        // would otherwise spoil a good value. The end pointer then refuses trailing text: "5" is
        // taken, "5x" is not.
        errno = 0;
        seconds = strtoll(text, &end, 10);
        ok = errno == 0 && end && *end == '\0';
    }
    // Seconds times 1000 in 64 bits; a timer takes at most LONG_MAX / 2 ms.
    long long ms = ok ? seconds * 1000LL : 0;
    // Zero, negative, unreadable and too large values all fall back to 5000 ms, so the watch
    // cannot be turned off by the configuration. "5" gives 5000.
    if (!ok || seconds <= 0 || seconds > (1LL << 40) || ms <= 0 || ms > (LONG_MAX / 2)) {
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 kPollingName, ok ? static_cast<int>(seconds) : 0, static_cast<int>(kDefaultOrphanMs));
        return kDefaultOrphanMs;
    }
    return static_cast<long>(ms);
}

void Starter::readPollingFrequency() {
    char *v = CvConfigTree::is_configured() ? CvConfigTree::param("POLLING_FREQUENCY") : nullptr;
    _orphan_period_ms = orphanPeriodFor(v ? v : "5");
    // The text belongs to the caller of param, so it is freed here, after orphanPeriodFor has
    // finished reading it. An unset keyword is treated as "5".
    delete[] v;
}

// ---- initialize

void Starter::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
        dprintf_set_command(_program_name.chars());
    }
    // Away from the execution daemon's process group and terminal; no file
    // of the starter is readable by others unless it gives the mode itself.
    setsid();
    umask(077);
    // Options are single letters with the value in the next argument: "-c dir" works and "-cdir"
    // ends in usage(). Words without a dash are skipped, and an option whose value is missing at
    // the end of the line is ignored.
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || a[0] != '-') continue;
        if (strlen(a) > 2) usage();
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (a[1]) {
            case 'C':
                // The extra step passes over the value, so one that begins with a dash is not read
                // as an option. The other options with a value do the same.
                if (value) setCoreDir(value), ++i;
                break;
            case 'c':
                if (value) _comm_dir = value, ++i;
                break;
            case 'p':
                if (value) _protocol_version = value, ++i;
                break;
            case 's':
                if (value) _step_id = value, ++i;
                break;
            case 'r':
                _recovery = 1;
                break;
            case 'v': {
                // Normal logging is not set up yet at this point, so a printer to standard output
                // is made the default one just for this line, and the process then ends.
                PrinterToStdout *so = new PrinterToStdout();
                Printer *out = new Printer(so, D_ALWAYS);
                out->get_ref();
                Printer::setDefPrinter(out);
                dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
                         _program_name.chars(), CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT, __DATE__,
                         CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
                fflush(nullptr);
                ::exit(EXIT_VERSION);
            }
            default:
                usage();
        }
    }
    CommandTable *t = initCommandTable();
    starter_fill_command_table(*t);
}

void Starter::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-p int] [-v] [-c <directory>]\n", _program_name.chars());
    // ::exit is the C function. A plain exit here would be Starter::exit, which closes listeners
    // and shuts the process object down.
    fflush(nullptr);
    ::exit(EXIT_USAGE);
}

// ---- config

int Starter::config() {
    // The hook is set before a job can arrive, so that steps made through it are StarterSteps with
    // their own verify_content.
    Step::_allocFcn = &StarterStep::createStarterStep;
    init_params();
    raiseDaemonThreads();
    readPollingFrequency();
    // After init_params, since the user name is read from the configuration, and before
    // setCoreDumpHandlers, which uses the administrative ids found here.
    init_userid();
    setCoreDumpHandlers();

    // A missing, a non-numeric and a different version each have their own exit code, so the
    // parent can tell them apart. The number must be equal; neither older nor newer versions are
    // accepted.
    if (_protocol_version.empty()) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        ::exit(EXIT_NO_PROTOCOL);
    }
    dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", _protocol_version.chars());
    if (!_protocol_version.isint()) {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
                 _protocol_version.chars());
        ::exit(EXIT_PROTOCOL_NOT_INT);
    }
    if (_protocol_version.toint() != PROTOCOL_VERSION) {
        dprintfx(D_ALWAYS,
                 "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
                 _protocol_version.chars(), static_cast<int>(PROTOCOL_VERSION));
        ::exit(EXIT_PROTOCOL_MISMATCH);
    }
    if (!_comm_dir.empty()) {
        dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n", _comm_dir.chars());
        // The directories are compared as text, so another spelling of the same place, such as one
        // with a slash at the end, counts as a mismatch. Without -c there is no check.
        if (strcmp(_comm_dir.chars(), configuredComm().chars()) != 0) {
            reportCommDirError();
            dprintfx(D_ALWAYS, "Starter exiting\n");
            ::exit(EXIT_COMM_MISMATCH);
        }
    }
    // The step id names files and sockets.
    if (!_step_id.empty() && !validStepId(_step_id.chars())) {
        dprintfx(D_ALWAYS, "Step id \"%s\" is not valid. Exiting\n", _step_id.chars());
        ::exit(EXIT_BAD_STEP_ID);
    }
    // afs_SetPag: this system keeps no AFS tokens.
    if (_step_id.empty()) enableOrphanTimer();
    // step_id still holds its starting text here, even when -s gave a step, because processJob
    // sets it later.
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id.chars());
    return 0;
}

void Starter::reportCommDirError() {
    dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
    string admins;
    // strtok writes into the text it splits. That is fine here, as the list is this method's own
    // and is freed after the loop.
    char *list = CvConfigTree::is_configured() ? CvConfigTree::param("CORV_ADMIN") : nullptr;
    if (list) {
        // Each name followed by one blank.
        for (char *tok = strtok(list, " ,\t"); tok; tok = strtok(nullptr, " ,\t"))
            admins += string(tok) + " ";
        delete[] list;
    }
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    string host = ls ? ls->host_name() : string();
    string comm = configuredComm();
    LocalMailer mail;
    mail.initialize(admins, string(), string("Corvane Problem\n"));
    string line;
    line.sprintf(
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the "
        "communication directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
        _comm_dir.chars(), host.chars(), comm.chars());
    // Each line goes to both the log and the mail. It is passed as an argument to "%s" so that a
    // percent sign in a directory name is not read as a format.
    dprintfx(D_ALWAYS, "%s", line.chars());
    mail.append_text(line.chars());
    line.sprintf("Starter processes cannot run on %s with this inconsistency.\n", host.chars());
    dprintfx(D_ALWAYS, "%s", line.chars());
    mail.append_text(line.chars());
    line.sprintf(
        "Either the \"COMM\" keyword in the configuration file must be changed, or Corvane must be "
        "recycled on %s\n",
        host.chars());
    dprintfx(D_ALWAYS, "%s", line.chars());
    mail.append_text(line.chars());
    mail.send();
}

// ---- identity

void Starter::init_userid() {
    char *user = CvConfigTree::is_configured() ? CvConfigTree::param("CORV_USER") : nullptr;
    _admin_name = user && *user ? user : "corvane";
    delete[] user;
    CvPasswd pw;
    // When the user is unknown, _admin_uid keeps its -1 from the constructor and the check below
    // ends the process.
    if (cv_getpwnam(_admin_name.chars(), pw) == 0) {
        _admin_uid = pw.uid;
        _admin_gid = pw.gid;
        _admin_home = pw.dir;
        CvGroup gr;
        _admin_group = cv_getgrgid(pw.gid, gr) == 0 ? gr.name : string();
    }
    _uid_name = _admin_name;
    _uid = _admin_uid;
    _gid = _admin_gid;
    _home = _admin_home;
    // The administrative user's groups, never root's; then its gid and uid
    // as the effective ones. Any failure ends the start-up: the starter
    // never goes on as root.
    if (_admin_uid == static_cast<uid_t>(-1) ||
        (geteuid() == 0 && initgroups(_admin_name.chars(), _admin_gid) != 0) || setegid(_admin_gid) != 0) {
        dprintfx(D_ALWAYS | D_NLS, 28, 68,
                 "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), static_cast<int>(_admin_gid), _admin_group.chars());
        ::exit(EXIT_NO_IDENTITY);
    }
    // The uid comes last: once the effective uid is no longer root, the groups above could not be
    // set.
    if (seteuid(_admin_uid) != 0) {
        dprintfx(D_ALWAYS | D_NLS, 28, 67,
                 "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), static_cast<int>(_admin_uid), _admin_name.chars());
        ::exit(EXIT_NO_IDENTITY);
    }
}

int Starter::setCorVUid() {
    // init_userid left the administrative user as the effective one, but changing the full
    // credentials needs root, so that is taken back first. A negative answer means failure.
    if (geteuid() != 0) {
        int rc = seteuid(0);
        if (rc < 0) return rc;
    }
    int uid = -1, gid = -1;
    cv_getUserID(_admin_name.chars(), uid, gid);
    string error;
    if (cv_linux_setpcred(static_cast<uid_t>(uid), static_cast<gid_t>(gid), &error) != 0) {
        dprintfx(D_ALWAYS | D_NLS, 28, 118, "%1$s: 2539-493 Unable to set_user_ruid(%2$d)\n",
                 dprintf_command(), uid);
        return -1;
    }
    return 0;
}

// ---- log

int Starter::init_printer(int level) {
    // The starter's standard error goes nowhere.
    close(2);
    // With descriptor 2 just closed, open gives the lowest free number. That is 2 if 0 and 1 are
    // in use; otherwise the descriptor is copied to 2 and the spare one closed, so a later open
    // cannot land on 2 and receive error output.
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
    int rc = CvNetProcess::init_printer(level);
    // A second descriptor on the log, opened ahead of time for the crash handler. It appends, so
    // its lines land behind the printer's, and it closes on exec, so started programs do not
    // inherit it. The old one is closed first in case the log is set up again.
    if (g_core_log_fd >= 0) close(g_core_log_fd);
    g_core_log_fd =
        _log_file_name.empty() ? -1 : open(_log_file_name.chars(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return rc;
}

// The name is formed once and then kept. The process id gives every starter its own file: a
// configured /var/log/StarterLog in process 4711 becomes /var/log/StarterLog.4711. With no
// configured name it stays empty and the next call tries again.
void Starter::form_logfilename(string &name) {
    if (_log_file_name.empty()) {
        string configured;
        CvNetProcess::form_logfilename(configured);
        if (!configured.empty())
            _log_file_name.sprintf("%s.%d", configured.chars(), static_cast<int>(getpid()));
    }
    name = _log_file_name;
}

const char *Starter::get_debugflags() { return CvNetProcess::get_debugflags(); }

long long Starter::get_max_log_size() { return CvNetProcess::get_max_log_size(); }

long long Starter::get_max_logbuffer_size() { return CvNetProcess::get_max_logbuffer_size(); }

int Starter::get_trunc_on_open() { return CvNetProcess::get_trunc_on_open(); }

// ---- core dumps

void Starter::setCoreDumpHandlers() {
    Starter *s = theStarter;
    // Where a core goes when -C cannot be entered: a directory of the
    // administrative user's own, never a shared one such as /tmp.
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    string fallback = string(ls && *ls->log_dir() ? ls->log_dir() : "/var/tmp") + "/starter_cores";
    if (mkdir(fallback.chars(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        // lstat does not follow a symbolic link, so a link standing at this name is not a
        // directory here and leaves the fallback empty.
        if (lstat(fallback.chars(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (s && s->_admin_uid != static_cast<uid_t>(-1) && st.st_uid != s->_admin_uid && geteuid() == 0)
                if (chown(fallback.chars(), s->_admin_uid, s->_admin_gid) != 0) {
                }
            if (chmod(fallback.chars(), 0700) != 0) {
            }
            // Copies at most one byte less than the array. The array starts as zeros, so the text
            // stays terminated.
            strncpy(g_core_fallback, fallback.chars(), sizeof g_core_fallback - 1);
        }
    }
    if (s) s->setCoreDir(s->coreDirectory().chars());
    const int sigs[] = {SIGSEGV, SIGABRT, SIGILL};
    for (int sig : sigs) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        sigaction(sig, &now, nullptr);
        signal(sig, coredump_handler);
    }
}

namespace {

// Uses write alone, which is allowed in a signal handler. Without a log descriptor the text is
// dropped.
void core_log(const char *text) {
    if (g_core_log_fd < 0) return;
    if (write(g_core_log_fd, text, strlen(text)) < 0) {
    }
}

}  // namespace

void coredump_handler(int sig) {
    const char *fallback = g_core_fallback[0] ? g_core_fallback : nullptr;
    if (g_core_log_fd >= 0) {
        char num[8];
        int n = 0;
        // Limits the number to four digits, which with the terminator fits the eight-byte buffers.
        int v = sig < 0 ? 0 : sig % 10000;
        char rev[8];
        // The digits come out lowest first and the next loop turns them round. The body runs at
        // least once, so 0 gives "0".
        do {
            rev[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 4);
        for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
        num[n] = '\0';
        core_log("SIGNAL ");
        core_log(num);
        core_log(" .. performing coredump to ");
        core_log(fallback ? fallback : "the current directory");
        core_log(".\n");
    }
    Starter *s = Starter::theStarter;
    // Back to root first, since the process may not take another identity otherwise. Then the gid
    // before the uid, because giving up root ends the right to change the gid.
    if (setreuid(0, 0) != 0) {
    }
    if (s) {
        if (setegid(s->processGid()) != 0 || seteuid(s->processUid()) != 0) {
        }
    }
    cv_linux_setrlimit64(RLIMIT_CORE, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL);
    // The fallback is entered first and the -C directory after it, and the last chdir that works
    // decides. When the -C directory is unset or refused, the process is still in the fallback.
    if (fallback && chdir(fallback) != 0) core_log("Unable to chdir to the core directory.\n");
    signal(sig, SIG_DFL);
    const char *coredir = s ? s->coreDirectory().chars() : "";
    if (!coredir || !*coredir || chdir(coredir) != 0)
        core_log("Unable to chdir to coredir, defaulting to the administrative core directory.\n");
    // The default action was restored above, so this ends the process with a core dump instead of
    // entering the handler again.
    raise(sig);
}

// ---- start

int Starter::startThreads() {
    // Formed before enableUnixConnection, as netprocessUnixPath answers null until then. The
    // process id keeps starters on one machine apart, for example ".4711_startd_sun" in the
    // communication directory.
    _unix_socket_path.sprintf("%s/.%d_startd_sun", configuredComm().chars(), static_cast<int>(getpid()));
    if (enableUnixConnection() < 0) return -1;
    // The admission check is in place before the first exchange with the execution daemon below.
    if (_own_unix) _own_unix->set_admit(&Starter::admitDaemon, this);
    // Two ways to a job. With -s the starter asks for that step's job and runs it at once. Without
    // it the starter reports itself available, and the job comes later through assignJob, while
    // the orphan timer watches the parent.
    if (!_step_id.empty()) {
        _job = Job::allocate();
        _job->get_ref("Starter");
        SendJobStepOutboundTransaction *tx =
            new SendJobStepOutboundTransaction(_job, _step_id, CV_KIND_STARTD);
        if (enqueueToStartd(tx) == 1) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(EXIT_NO_JOB);
        }
        // Works on the job object that was handed to the transaction, so this must follow a
        // successful enqueueToStartd.
        processJob();
    } else {
        AvailableStarterOutboundTransaction *tx = new AvailableStarterOutboundTransaction();
        if (enqueueToStartd(tx) == 1) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(EXIT_NOT_AVAILABLE);
        }
    }
    SingleThread::dispatcher();
    return 0;
}

void Starter::processJob() {
    Job *job = _job;
    if (!job) return;
    UiLink<Step> *cursor = nullptr;
    Step *first = job->getFirstStep(cursor);
    // The job id is "<host>.<number>": the host (a name or an address)
    // is all before the last dot.
    string host = job->id();
    host.strtrunc('.');
    // For a job id of "node1.site.12" with number 12 and first step 0, the label becomes
    // "node1.site.12.0".
    step_id.sprintf("%s.%d.%d", host.chars(), job->number(), first ? first->number() : 0);
    // Recovery uses the MPICH manager whatever the step's type, and calls jobRecovery in place of
    // runJob. It comes before the test for nodes, so that test does not apply to it.
    if (_recovery) {
        dprintfx(D_FULLDEBUG | D_STARTER, "Launching MPICH job manager during recovery.\n");
        _job_mgr = JobMgr::create(JobMgr::MPICH, job);
        _job_mgr->jobRecovery();
        return;
    }
    if (!first || first->nodeCount() < 1) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(EXIT_NO_JOB);
    }
    JobStep *js = dynamic_cast<JobStep *>(first);
    int flags = js ? js->stepVars()->_flags : 0;
    switch (first->stepType()) {
        // Both managers serve step type 1; bit 0x40 of the step's flags picks MPICH.
        case 1:
            if (flags & 0x40) {
                dprintfx(D_FULLDEBUG | D_STARTER, "Launching MPICH job manager\n");
                _job_mgr = JobMgr::create(JobMgr::MPICH, job);
            } else {
                dprintfx(D_FULLDEBUG | D_STARTER, "Launching PARALLEL job manager\n");
                _job_mgr = JobMgr::create(JobMgr::PARALLEL, job);
            }
            break;
        case 0:
        case 4:
            _job_mgr = JobMgr::create(JobMgr::SERIAL, job);
            break;
        default:
            return;
    }
    // The manager is stored in _job_mgr before it runs, so signals that arrive from here on are
    // passed to it.
    _job_mgr->runJob();
}

void Starter::assignJob(Job *job) {
    if (!job) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        exit(EXIT_NO_JOB);
    }
    if (_job && _job != job) _job->rel_ref("Starter");
    _job = job;
    _job->get_ref("Starter");
    UiLink<Step> *cursor = nullptr;
    Step *first = job->getFirstStep(cursor);
    JobStep *js = dynamic_cast<JobStep *>(first);
    if (js && js->stepVars()->_checkpoint == 2) setenv("CHECKPOINT", "", 1);
    _step_id = first ? first->id() : string();
    // The step id names files and sockets: refused unless host.job.step.
    if (_step_id.empty() || !validStepId(_step_id.chars())) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(EXIT_BAD_STEP_ID);
    }
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    // The starter may have waited idle while the configuration files changed. They are read again
    // before the job starts, and init_params and the polling period follow because both draw on
    // the new values.
    if (pc && !pc->isUptoDate()) {
        string why;
        pc->reread(&why);
        init_params();
        readPollingFrequency();
        dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", step_id.chars());
    }
    // An assigned job ends the watch: from now on losing the parent does not stop the starter by
    // way of check_orphan.
    _orphan_timer.cancel();
    processJob();
}

// ---- orphan watch

void Starter::enableOrphanTimer() {
    // Cancelling first means that at most one wait is pending, and that a changed period takes
    // effect at once.
    _orphan_timer.cancel();
    _orphan_timer.enable(_orphan_period_ms, &_orphan_event);
}

void Starter::check_orphan() {
    // Covers a timer that was still pending when the job came.
    if (_job) {
        _orphan_timer.cancel();
        return;
    }
    // A process whose parent has ended is handed to process 1, so this value shows that the
    // execution daemon is gone.
    if (getppid() == 1) {
        dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", dprintf_command(),
                 _program_name.chars());
        if (!_log_file_name.empty()) {
            // An idle starter's log is removed so that orphans leave no files behind. The
            // effective uid is root just for the unlink and is put back right after it.
            setEuid(0);
            unlink(_log_file_name.chars());
            unsetEuid();
        }
        exit(EXIT_ORPHANED);
    }
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    if (pc && !pc->isUptoDate()) {
        string why;
        pc->reread(&why);
        init_params();
        readPollingFrequency();
        dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", step_id.chars());
    }
    // The timer must be set anew for the next check, and it picks up the period just read if the
    // configuration changed.
    enableOrphanTimer();
}

// ---- signals

void Starter::set_sigs() {
    // All of these share one handler function of the base class. The handle methods below hold
    // what the starter does for the single signals.
    const int sigs[] = {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2};
    for (int sig : sigs) Thread::register_signal_handler(sig, &CvSingleNetProcess::sigHandler);
    // SIGPIPE: the library's own handling (a failed write reports EPIPE).
    Thread::register_signal_handler(SIGPIPE, &CvSingleNetProcess::sigHandler);
}

void Starter::handleSigcont() {
    // Without a job manager there is nothing to resume, and the signal has no effect. The stop,
    // suspend and flush signals below are ignored in the same way.
    if (_job_mgr) _job_mgr->resumeOrder();
}

void Starter::handleSigint() {
    if (_job_mgr) {
        // With a job the signal is an order to the job manager and the starter lives on. Without
        // one the starter ends with status 0.
        _job_mgr->removeOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigquit() {
    if (_job_mgr) {
        _job_mgr->killOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigterm() {
    if (_job_mgr) {
        _job_mgr->vacateOrder();
        return;
    }
    // Ending without a job, so the log goes as it does for an orphan. SIGINT and SIGQUIT leave it
    // in place.
    if (!_log_file_name.empty()) {
        setEuid(0);
        unlink(_log_file_name.chars());
        unsetEuid();
    }
    exit(0);
}

void Starter::handleSigtstp() {
    // The same order as SIGTERM when a job runs, but without one the starter does not end.
    if (_job_mgr) _job_mgr->vacateOrder();
}

void Starter::handleSigusr1() {
    if (_job_mgr) _job_mgr->suspendOrder();
}

void Starter::handleSigusr2() {
    if (_job_mgr) _job_mgr->flushOrder();
}

void Starter::handleSighup() {
    if (!CvNetProcess::theCvNetProcess) return;
    // The write lock keeps other threads from reading the configuration while it is replaced. Both
    // branches below run on to the unlock, so a return added between them would leave it held.
    CV_WRITE_LOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
    // A starter that has a job, or was started for a given step, keeps its configuration. The
    // order is refused through the job manager, if there is one yet.
    if (!_step_id.empty() || _job) {
        if (_job_mgr) _job_mgr->rejectOrder("Starter::handleSighup: Job is assigned to starter.");
    } else {
        CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
        if (pc && CvConfigTree::is_configured()) {
            string why;
            pc->reread(&why);
        }
        init_params();
        readPollingFrequency();
        // Starts the wait again so that the new period holds from now on.
        enableOrphanTimer();
        dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id.chars());
    }
    CV_UNLOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
}

void Starter::jobLimitExceeded(int kind) {
    if (!_job_mgr) return;
    // Even kinds from 0 to 4 are hard limits and odd kinds from 1 to 5 soft ones. Other values,
    // and limits reported before a job manager exists, are ignored.
    if (kind == 0 || kind == 2 || kind == 4)
        _job_mgr->hardLimitExceeded(kind);
    else if (kind == 1 || kind == 3 || kind == 5)
        _job_mgr->softLimitExceeded(kind);
}

// ---- end

void Starter::exit(int status) {
    _child_listener.close();
    _pos_listener.close();
    // Closing a listener does not remove its socket file, so the files are unlinked here or they
    // would stay in the directory. An empty path means that there is none to remove.
    if (!_child_listener.path.empty()) unlink(_child_listener.path.chars());
    if (!_pos_listener.path.empty()) unlink(_pos_listener.path.chars());
    // Shut down before the last log line and the final ::exit. Calls to exit() inside this class
    // come here, so this method must use ::exit or it would call itself.
    CvNetProcess::shutdown(status);
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id.chars());
    fflush(nullptr);
    ::exit(status);
}
