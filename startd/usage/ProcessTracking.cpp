// Process tracking: the daemon's side of the tracking module (see
// TrackingModule.h for the module itself). With PROCESS_TRACKING on, the
// module is found (or loaded) at start-up and on every reread, its
// protocol version checked and the daemon registered; any failure there
// ends the daemon (1), so a node configured for tracking never runs a step
// without it. Every starter is registered as a job, and the step's stop and
// resume freeze and thaw its processes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "startd/core/Startd.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/usage/TrackingModule.h"

namespace {

// Drives the process tracking module with short commands of comma-separated decimal numbers, the
// first being the command code. process_tracking_start queries whether the module is loaded, loads
// it if not, checks the version and registers the daemon, in that order; the job calls follow once
// that has succeeded. Commands pass through send_process_tracking_cmd, which holds g_pt_lock and
// runs as effective user 0 while the channel is open. The lock is not recursive, so code that
// holds it must not call that method. With tracking off the public calls do nothing, apart from
// the command sender itself.
std::mutex g_pt_lock;  // the module object and the command channel
std::unique_ptr<TrackingModule> g_module;
int g_loaded = 0;

// Null until the configuration has been read; processTrackingOn then reports tracking as off.
const CvCluster *cluster() { return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr; }

string machine_name() {
    Startd *d = Startd::theStartd;
    const char *env = getenv("CV_MACHINE_NAME");
    // The environment wins over the local settings, and the system's host name is used only when
    // neither is there. An empty variable counts as unset.
    if (env != nullptr && *env != '\0') return string(env);
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (ls != nullptr) return ls->host_name();
    (void)d;
    char host[256] = "";
    // One byte less than the buffer is offered, so the zero from the initializer always ends the
    // name, even a truncated one.
    gethostname(host, sizeof host - 1);
    return string(host);
}

// The module object, made on first use (under g_pt_lock).
TrackingModule &module() {
    // The machine name and module root are read only when the object is made; a later change of
    // configuration does not reach an object that already exists.
    if (!g_module) {
        const CvCluster *c = cluster();
        const string root(c != nullptr ? c->get_string(KW_PROCESS_TRACKING_MODULE_ROOT) : "");
        g_module.reset(TrackingModule::make(machine_name(), root));
    }
    return *g_module;
}

}  // namespace

int Startd::processTrackingOn() {
    const CvCluster *c = cluster();
    return c != nullptr && c->get_bool(KW_PROCESS_TRACKING);
}

// Returns the last write's result, where only a value above 0 is success, or -1 if the channel did
// not open. `retries` counts the extra attempts, so 3 allows up to four writes.
int Startd::send_process_tracking_cmd(const char *command, int retries) {
    static const char *const fn = "int Startd::send_process_tracking_cmd(const char*, int)";
    std::lock_guard<std::mutex> g(g_pt_lock);
    TrackingModule &m = module();
    setEuid(0);
    if (m.openCmd() != 0) {
        // Kept before logging and restoring the user id, since either may change errno; cfgErrno
        // then holds it for the caller's message.
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, m.cmdPath().chars(), err,
                 strerror(err));
        cfgErrno(err);
        // Every way out has to give the raised user id back, this early return included.
        unsetEuid();
        return -1;
    }
    const size_t len = strlen(command);
    int rc = m.writeCmd(command, len);
    // Retries follow at once, without a pause, on the channel already open.
    for (int i = 0; rc <= 0 && i < retries; ++i) rc = m.writeCmd(command, len);
    if (rc <= 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", fn,
                 command, rc, err, strerror(err));
        cfgErrno(err);
    }
    m.closeCmd();
    unsetEuid();
    return rc;
}

int Startd::process_tracking_start() {
    static const char *const fn = "int Startd::process_tracking_start()";
    if (!processTrackingOn()) return 0;
    const int rc = process_tracking_query_load();
    // Non-zero means only that the module list could not be read. A module that is merely absent
    // gives 0 and leaves g_loaded at 0, which leads to the load below.
    if (rc != 0) {
        dprintfx(
            D_ALWAYS,
            "Unable to start processing tracking. process_tracking_query_load failed with rc=%i errno=%i. "
            "Startd exiting!\n",
            rc, cfgErrno());
        ::exit(1);
    }
    // The result needs no test, because process_tracking_load ends the daemon itself when it
    // fails.
    if (!g_loaded) process_tracking_load();
    const int v = process_tracking_version_check();
    if (v != 0) {
        dprintfx(
            D_ALWAYS,
            "%s Unable to start process tracking. Process tracking version check failed, rc=%i errno=%i. "
            "Startd exiting!\n",
            fn, v, cfgErrno());
        KE_ErrorMail();
        ::exit(1);
    }
    return process_tracking_register_startd();
}

int Startd::process_tracking_query_load() {
    static const char *const fn = "int Startd::process_tracking_query_load()";
    if (!processTrackingOn()) return 0;
    int loaded = 0, rc;
    string what;
    {
        // The lock covers only this block, which also sets g_loaded; the flag is refreshed on
        // every query, so a module unloaded in the meantime is loaded again by the next start.
        std::lock_guard<std::mutex> g(g_pt_lock);
        setEuid(0);
        rc = module().queryLoaded(loaded);
        const int err = errno;
        unsetEuid();
        g_loaded = loaded;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Failed to open /proc/modules, errno=%d [%s]\n", fn, err, strerror(err));
            cfgErrno(err);
            return -1;
        }
    }
    // Clears an error left by an earlier call, so that cfgErrno does not report it after a
    // successful query.
    cfgErrno(0);
    if (!loaded) dprintfx(D_ALWAYS, "%s: Process tracking kernel module %s is not loaded\n", fn, "proctrk");
    return 0;
}

int Startd::process_tracking_load() {
    if (!processTrackingOn()) return 0;
    const CvCluster *c = cluster();
    const string dir(c != nullptr ? c->get_string(KW_PROCESS_TRACKING_EXTENSION) : "");
    std::lock_guard<std::mutex> g(g_pt_lock);
    // The path is worked out before the user id is raised, which keeps the time spent as user 0 to
    // the load alone.
    const string path = module().modulePath(dir);
    int acc = 0;
    setEuid(0);
    const int rc = module().load(path, acc);
    const int err = errno;
    unsetEuid();
    // `acc` separates a module file that cannot be reached, where errno explains the failure, from
    // a load that failed, where rc is logged.
    if (rc != 0 && acc) {
        dprintfx(D_ALWAYS, "Unable to access process tracking kernel module %s, errno=%d [%s]\n",
                 path.chars(), err, strerror(err));
        ::exit(1);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Failed to load process tracking kernel module %s, rc=%i. Startd exiting!\n",
                 path.chars(), rc);
        ::exit(1);
    }
    g_loaded = 1;
    dprintfx(D_ALWAYS, "Successfully loaded process tracking kernel module %s.\n", path.chars());
    return 0;
}

int Startd::process_tracking_version_check() {
    if (!processTrackingOn()) return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d", 3, (int)TrackingModule::VERSION);
    // No reply is read back: the result of the write is the module's whole answer, and anything
    // not above 0 counts as a failed check.
    return send_process_tracking_cmd(cmd, 0) > 0 ? 0 : -1;
}

int Startd::process_tracking_register_startd() {
    static const char *const fn = "int Startd::process_tracking_register_startd()";
    if (!processTrackingOn()) return 0;
    char cmd[64];
    // The daemon names itself by pid: for pid 4321 the command is "0,4321".
    snprintf(cmd, sizeof cmd, "%d,%d", 0, (int)getpid());
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n", fn,
                 (int)getpid());
        ::exit(1);
    }
    dprintfx(D_ALWAYS, "%s: Startd pid %d has been registered with process tracking module.\n", fn,
             (int)getpid());
    return 0;
}

int Startd::process_tracking_register_job(int starterPid) {
    static const char *const fn = "int Startd::process_tracking_register_job(int)";
    if (!processTrackingOn()) return 0;
    dprintfx(D_STARTD, "%s: Registering job with starter pid = %d with process tracking.\n", fn, starterPid);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d", 2, starterPid);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register starter pid %d with process tracking module.\n", fn,
                 starterPid);
        // Unlike the daemon's own registration, a failure here is returned, so the caller decides
        // what becomes of the job.
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d has been registered with process tracking module.\n", fn,
             starterPid);
    return 0;
}

namespace {

// A suspend (4) or resume (5) of the job of starter `pid`, with 3 retries.
int freeze_command(Startd *d, int code, int pid, int ignore_state, const char *fn, const char *ok,
                   const char *failed) {
    char cmd[64];
    // Suspending starter 4321 with ignore_state 1 sends "4,4321,1". Three ints of at most 11
    // characters, two commas and the terminator need 36 bytes, well within the buffer.
    snprintf(cmd, sizeof cmd, "%d,%d,%d", code, pid, ignore_state);
    if (d->send_process_tracking_cmd(cmd, 3) <= 0) {
        // Both formats are given the same arguments in the same order, so each must take a string
        // and then two integers.
        dprintfx(D_ALWAYS, failed, fn, pid, ignore_state);
        return -1;
    }
    dprintfx(D_STARTD, ok, fn, pid, ignore_state);
    return 0;
}

}  // namespace

int Startd::process_tracking_suspend_job(int starterPid, int ignore_state) {
    // 0 here means nothing was done; a caller cannot tell it from a successful suspend.
    if (!processTrackingOn()) return 0;
    return freeze_command(this, 4, starterPid, ignore_state,
                          "int Startd::process_tracking_suspend_job(int, int)",
                          "%s: Suspended job with starter pid %d and ignore_state %d.\n",
                          "%s: Failed to suspend job with starter pid %d ignore_state %d.\n");
}

int Startd::process_tracking_resume_job(int starterPid, int ignore_state) {
    if (!processTrackingOn()) return 0;
    return freeze_command(this, 5, starterPid, ignore_state,
                          "int Startd::process_tracking_resume_job(int, int)",
                          "%s: Resumed job with starter pid %d and ignore_state %d.\n",
                          "%s: Failed to resume job with starter pid %d ignore_state %d.\n");
}

int Startd::process_tracking_set_state(int starterPid, int state) {
    static const char *const fn = "int Startd::process_tracking_set_state(int, int)";
    if (!processTrackingOn()) return 0;
    char cmd[64];
    // The state goes out in decimal though the messages print it in hexadecimal: 0x200 is sent as
    // 512.
    snprintf(cmd, sizeof cmd, "%d,%d,%d", 6, starterPid, state);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to change state to %08x for job with starter pid %d.\n", fn, state,
                 starterPid);
        return -1;
    }
    dprintfx(D_STARTD, "%s: State for job with starter pid %d was set to %08x.\n", fn, starterPid, state);
    return 0;
}

int Startd::process_tracking_get_starter_list() {
    static const char *const fn = "int Startd::process_tracking_get_starter_list()";
    if (!processTrackingOn()) return 0;
    string text, path;
    int rc;
    int err = 0;
    {
        // The list is copied into `text` under the lock, which is released before the steps are
        // looked up and updated, so that work does not hold up other commands.
        std::lock_guard<std::mutex> g(g_pt_lock);
        path = module().jobsPath();
        setEuid(0);
        rc = module().jobs(text);
        err = errno;
        unsetEuid();
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.chars(), err, strerror(err));
        return 0;
    }
    std::istringstream in(text.chars());
    std::string line;
    int count = 0;
    // The first line holds the number of jobs, and each following line a pid and a state in
    // decimal. EINVAL is reported because no system call has failed here, only the parse.
    if (!std::getline(in, line) || sscanf(line.c_str(), "%d", &count) != 1) {
        dprintfx(D_ALWAYS, "%s: Failed to read starter count from %s, errno=%d [%s]\n", fn, path.chars(),
                 EINVAL, strerror(EINVAL));
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        int pid = 0, state = 0;
        if (!std::getline(in, line) || sscanf(line.c_str(), "%d %d", &pid, &state) != 2) {
            dprintfx(D_ALWAYS, "%s: Failed to read job data from %s, errno=%d [%s]\n", fn, path.chars(),
                     EINVAL, strerror(EINVAL));
            // A list shorter than its count ends the pass; steps handled before this line keep
            // their update.
            return 0;
        }
        dprintfx(D_STARTD, "%s: process tracking reports starter with pid=%d,st=%08x\n", fn, pid, state);
        StartdStep *step = starterTable().findByStarter(pid, fn);
        if (step == nullptr) {
            dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", fn, pid);
            continue;
        }
        // Only states 0x200 to 0x2ff, 512 to 767 in the text, update the step's stop. "4321 513"
        // does, "4321 256" does not.
        if (state >= 0x200 && state <= 0x2ff) step->update_stop();
        // Pairs with the lookup above and runs whether or not the stop was updated; skipping it
        // would leave the step's reference held.
        step->relJobRef(fn);
    }
    return 0;
}

void Startd::process_tracking_end_job(int starterPid) {
    // Pids 0, 1 and below never name a starter, so they are turned away before the module sees
    // them.
    if (!processTrackingOn() || starterPid <= 1) return;
    std::lock_guard<std::mutex> g(g_pt_lock);
    setEuid(0);
    // Goes to the module object directly, not through send_process_tracking_cmd, so the lock and
    // the user id are handled here.
    module().endJob(starterPid);
    unsetEuid();
}
