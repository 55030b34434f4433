// Energy management set-up of the execution daemon: the settings read at
// every configuration, loading the energy library, the control point's
// URL, the one operation through which every library call goes and
// clearing the policy queue.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvConfig.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"

// ---- shared helpers -------------------------------------------------------------

void power_lock_take(Semaphore &lock, const char *name, const char *fn) {
    dprintfx(D_LOCKING, "ENERGY: %s: Attempting to get %s, value = %d\n", fn, name, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "ENERGY: %s: Got %s, value = %d\n", fn, name, lock.value());
}

// The value is logged before v(), while the lock is still held.
void power_lock_release(Semaphore &lock, const char *name, const char *fn) {
    dprintfx(D_LOCKING, "ENERGY: %s: Releasing %s, value = %d\n", fn, name, lock.value());
    lock.v();
}

// The caller must hold the lock that guards the counter: load and store are two steps, and a
// change between them would be lost despite the atomic type. The sign of delta alone matters, so
// each call moves the count by one, and it stops at 0 on the way down.
void power_count_locked(std::atomic<int> &counter, const char *what, int delta) {
    const int now = counter.load();
    if (delta > 0) {
        dprintfx(D_STARTD, "ENERGY: +: now %s is %d\n", what, now);
        counter = now + 1;
        dprintfx(D_STARTD, "ENERGY: +: increass %s to %d\n", what, now + 1);
    } else {
        dprintfx(D_STARTD, "ENERGY: -: now %s is %d\n", what, now);
        counter = now > 0 ? now - 1 : 0;
        dprintfx(D_STARTD, "ENERGY: -: decrese %s to %d\n", what, counter.load());
    }
}

// Falls back to dflt when the variable is unset, empty, not wholly a decimal number or out of
// range. For a range of 1 to 3600 and a default of 600, "90" gives 90, while "90s" and "0" both
// give 600.
int power_env_int(const char *name, int lo, int hi, int dflt) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return dflt;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < lo || n > hi) return dflt;
    return (int)n;
}

// Null until the Startd object exists, so helpers outside the class must test the result.
StartdMachine *power_machine() {
    return Startd::theStartd != nullptr ? Startd::theStartd->localMachine() : nullptr;
}

// The text ends in a newline, as ctime_r writes it, which is why formats that print it last carry
// none; the fallback keeps that form. buf needs at least 26 bytes and is also the return value, so
// a second call with it overwrites the first text.
const char *power_ctime(time_t t, char *buf) {
    if (ctime_r(&t, buf) == nullptr) strcpy(buf, "?\n");
    return buf;
}

void (*Startd::powerStatusSink)(int) = nullptr;

// Window tests, end times and next starts all take their time from here; mixing in another clock
// would shift them against each other.
time_t Startd::powerNow() { return (time_t)Timer::test_now(); }

// Takes mode_change_lock itself. Code that already holds it, such as applyPowerPolicy, calls
// power_count_locked instead.
void Startd::powerCount(std::atomic<int> &counter, const char *what, int delta) {
    static const char *const fn = "void Startd::powerCount()";
    power_lock_take(mode_change_lock, "mode_change_lock", fn);
    power_count_locked(counter, what, delta);
    power_lock_release(mode_change_lock, "mode_change_lock", fn);
}

// The accounting flags A_ON and A_ENERGY both given.
int power_energy_accounting() {
    // Before a configuration is loaded there is no cluster to ask, and accounting counts as off.
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (c == nullptr) return 0;
    int on = 0, energy = 0;
    for (const string &w : c->get_list(KW_ACCT)) {
        if (strcasecmp(w.chars(), "A_ON") == 0) on = 1;
        if (strcasecmp(w.chars(), "A_ENERGY") == 0) energy = 1;
    }
    return on && energy;
}

namespace {

// The URL's user and password with ':', '@', '/' and '%' (and anything
// else that is not plain) percent-encoded.
std::string url_word(const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned char because isalnum and the shift below need non-negative values. '@' is
    // 0x40 and becomes %40; left as it is, it would end the user part of the URL early.
    for (const unsigned char *c = (const unsigned char *)text; *c; c++) {
        if (isalnum(*c) || *c == '.' || *c == '_' || *c == '~' || *c == '-') {
            out += char(*c);
        } else {
            out += '%';
            out += hex[*c >> 4];
            out += hex[*c & 15];
        }
    }
    return out;
}

// A negative result means the thread never ran, so arg still belongs to the caller.
int start_mode_thread(void (*fn)(void *), void *arg, const char *name, const char *short_name) {
    const int rc = Thread::start(fn, arg, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't create the new thread! rc = %d, %s\n", rc, short_name);
        return rc;
    }
    dprintfx(D_STARTD, "ENERGY: The new thread to change mode is creatded! %s\n", short_name);
    return rc;
}

}  // namespace

// ---- the settings and the set-up -----------------------------------------------

void Startd::init_power_params(int first) {
    static const char *const fn = "void Startd::init_power_params(int)";
    StartdMachine *m = localMachine();
    if (m == nullptr) return;
    power_lock_take(m->power_management_lock, "power_management_lock", fn);
    cv_read_energy_settings(m->name().chars(), m->energy, first);
    const CvEnergySettings &e = m->energy;
    if (e.policy_enable && (first || e.policy_changed)) {
        dprintfx(D_ALWAYS, "ENERGY: STARTD: dump myself power info\n");
        dprintfx(D_ALWAYS, "ENERGY: hcp = %s\n", e.hcp.chars());
        dprintfx(D_ALWAYS, "ENERGY: hcp_username = %s\n", e.hcp_username.chars());
        dprintfx(D_ALWAYS, "ENERGY: cecname = %s\n", e.cecname.chars());
        dprintfx(D_ALWAYS, "ENERGY: hcp_protocol = %s\n", e.hcp_protocol.chars());
        dprintfx(D_ALWAYS, "ENERGY: hcp_port = %d\n", e.hcp_port);
        dprintfx(D_ALWAYS, "ENERGY: power policy = %s\n", e.power_policy.chars());
        dprintfx(D_ALWAYS, "ENERGY: policy duration = %d\n", e.policy_duration);
        dprintfx(D_ALWAYS, "ENERGY: policy enable = %d\n", e.policy_enable ? 1 : 0);
    }
    // Must come before init_power_management, which takes the same lock.
    power_lock_release(m->power_management_lock, "power_management_lock", fn);
    init_power_management();
}

// The answer is a snapshot: a reconfiguration may change the setting as soon as the lock is
// released.
int Startd::powerPolicyOn() {
    static const char *const fn = "int Startd::powerPolicyOn()";
    StartdMachine *m = localMachine();
    if (m == nullptr) return 0;
    power_lock_take(m->power_management_lock, "power_management_lock", fn);
    const int on = m->energy.policy_enable ? 1 : 0;
    power_lock_release(m->power_management_lock, "power_management_lock", fn);
    return on;
}

// Brings the daemon in line with the settings just read: drops a policy that was switched off, or
// loads the library once and hands over to applyPowerPolicy. The locked part only records which
// threads are needed; they start after the release.
void Startd::init_power_management() {
    static const char *const fn = "void Startd::init_power_management()";
    StartdMachine *m = localMachine();
    if (m == nullptr) return;
    CvEnergySettings &e = m->energy;
    const int count = CvConfig::global_config_count();
    int back_to_normal = 0;
    int run_mode_thread = 0;

    power_lock_take(m->power_management_lock, "power_management_lock", fn);
    // Runs once; the loop form lets each break lead to the single release of the lock below.
    do {
        if (!e.policy_enable) {
            dprintfx(D_STARTD, "ENERGY: power management is off\n");
            if (count >= 2 && e.policy_changed) {
                CleanupTimerQueue();
                // Switching the policy off during a reconfiguration may leave the machine in mode
                // 2, so a thread is asked to change it back.
                if (e.power_mode == 2) back_to_normal = 1;
            }
            e.policy_changed = false;
            freePowerCrontab();
            break;
        }
        // A loaded library is kept across configurations, while a failed load leaves phandle null
        // and is tried again the next time a policy is enabled. The loader's own search path comes
        // first, then lib under the release directory.
        if (phandle == nullptr) {
            void *h = dlopen("liblumocim.so", RTLD_NOW);
            string path("liblumocim.so");
            if (h == nullptr) {
                dprintfx(D_STARTD, "ENERGY: release dir = %s\n", e.release_dir.chars());
                path = e.release_dir;
                path += "/lib/liblumocim.so";
                dprintfx(D_STARTD, "ENERGY: libpath = %s\n", path.chars());
                h = dlopen(path.chars(), RTLD_NOW);
            }
            void *get = h != nullptr ? dlsym(h, "GetPowerMode") : nullptr;
            void *change = h != nullptr ? dlsym(h, "ChangePowerMode") : nullptr;
            if (h == nullptr || get == nullptr || change == nullptr) {
                // Fetched before dlclose, which can replace the pending error text.
                const char *why = dlerror();
                dprintfx(D_ALWAYS, "ENERGY: ERROR: Load CIM library failure! Reason: %s\n",
                         why != nullptr ? why : "an entry point is missing");
                if (h != nullptr) {
                    // Both addresses point into the library, so they must not outlive the handle
                    // closed next.
                    get = change = nullptr;
                    dlclose(h);
                    h = nullptr;
                }
            } else {
                // cvpowerop loads the very file the daemon found.
                Dl_info info;
                power_library_path =
                    dladdr(get, &info) != 0 && info.dli_fname != nullptr ? string(info.dli_fname) : path;
            }
            phandle = h;
            GetPowerMode = get;
            ChangePowerMode = change;
            dprintfx(D_STARTD, "ENERGY: phandle = %p\n", phandle);
            dprintfx(D_STARTD, "ENERGY: GetPowerModePtr = %p\n", GetPowerMode);
            dprintfx(D_STARTD, "ENERGY: ChangePowerModePtr = %p\n", ChangePowerMode);
            if (phandle == nullptr) {
                e.policy_enable = false;
                e.policy_duration = 0;
                freePowerCrontab();
                dprintfx(D_ALWAYS,
                         "ENERGY: ERROR: power management function is disabled since we can't load the CIM "
                         "library\n");
                break;
            }
        }
        applyPowerPolicy(count, &run_mode_thread);
    } while (0);
    power_lock_release(m->power_management_lock, "power_management_lock", fn);

    // Without complete connection settings no mode change can be sent, so no thread is started.
    if (back_to_normal && verifyPowerConf()) {
        int *to = (int *)malloc(sizeof(int));
        if (to == nullptr) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: no memory space! %s, %d\n", fn, 1);
        } else {
            *to = 1;
            if (start_mode_thread(ChangeModeThread, to, "Startd::ChangeModeThread", "ChangeModeThread") < 0)
                free(to);
        }
    }
    if (run_mode_thread)
        start_mode_thread(PowerModeThread, nullptr, "Startd::PowerModeThread", "PowerModeThread");
    if (power_energy_accounting()) {
        read_power_vars();
        const char *names = "ABCDEF";
        for (int i = 0; i < 6; i++) {
            string line;
            // The first formatting puts in the letter and leaves %10.2f for the second, which
            // fills in the factor, so A goes with power_factors[0] and F with power_factors[5].
            line.sprintf("ENERGY: %c = %%10.2f\n", names[i]);
            dprintfx(D_STARTD, line.chars(), power_factors[i]);
        }
    }
}

// Nonzero when host, user, password and protocol are set and the port is not -1, its unset value.
// It takes no lock, because applyPowerPolicy calls it with power_management_lock already held.
int Startd::verifyPowerConf() {
    StartdMachine *m = localMachine();
    if (m == nullptr) return 0;
    const CvEnergySettings &e = m->energy;
    return !e.hcp.empty() && !e.hcp_username.empty() && !e.hcp_password.empty() && !e.hcp_protocol.empty() &&
           e.hcp_port != -1;
}

char *Startd::PopulateHcpURL() {
    StartdMachine *m = localMachine();
    const int count = CvConfig::global_config_count();
    if (hcpurl != nullptr && count == hcpurl_version) return hcpurl;
    hcpurl_version = count;
    if (m != nullptr && verifyPowerConf()) {
        const CvEnergySettings &e = m->energy;
        std::string url = std::string(e.hcp_protocol.chars()) + "://" + url_word(e.hcp_username.chars()) +
                          ":" + url_word(e.hcp_password.chars()) + "@" + e.hcp.chars() + ":" +
                          std::to_string(e.hcp_port);
        char *copy = strdup(url.c_str());
        // The text holds the password, so this buffer and the replaced URL below are overwritten
        // before their memory is released.
        std::fill(url.begin(), url.end(), '\0');
        if (hcpurl != nullptr) {
            memset(hcpurl, 0, strlen(hcpurl));
            free(hcpurl);
        }
        hcpurl = copy;
        return hcpurl;
    }
    if (hcpurl != nullptr) {
        memset(hcpurl, 0, strlen(hcpurl));
        free(hcpurl);
    }
    hcpurl = nullptr;
    return nullptr;
}

// ---- one library call -------------------------------------------------------------

int Startd::PowerModeOperation(char *url, char *cec, char *cec2, int operation, int value, int euid_held) {
    // Every early return gives back the effective user the caller took.
    auto give_back = [&]() {
        if (euid_held) unsetEuid();
    };
    // The three strings go to the helper one per line, so a newline inside one would shift the
    // fields after it.
    if (url == nullptr || cec == nullptr || cec2 == nullptr || (operation != 0 && operation != 1) ||
        strchr(url, '\n') != nullptr || strchr(cec, '\n') != nullptr || strchr(cec2, '\n') != nullptr) {
        give_back();
        return -9;
    }
    // The pointers serve only as a sign that the library loaded; the helper makes the call itself.
    if ((operation == 0 ? GetPowerMode : ChangePowerMode) == nullptr) {
        give_back();
        return 32;
    }
    StartdMachine *m = localMachine();
    string helper(m != nullptr ? m->energy.release_dir : string(""));
    helper += "/lib/cvpowerop";
    const string library = power_library_path;
    // Everything the child needs is built before the fork. Allocating afterwards could block for
    // good on a heap lock that another thread held at that moment.
    const std::string op = std::to_string(operation), val = std::to_string(value);
    char *argv[] = {const_cast<char *>("cvpowerop"), const_cast<char *>(library.chars()),
                    const_cast<char *>(op.c_str()), const_cast<char *>(val.c_str()), nullptr};
    char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};

    int result_pipe[2], input_pipe[2];
    // Close-on-exec keeps programs started by other threads from inheriting these ends; a stray
    // write end would hide the end of file that tells the parent its helper is gone.
    if (pipe2(result_pipe, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: can't create pipe. %d\n", errno);
        give_back();
        return -9;
    }
    if (pipe2(input_pipe, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: can't create pipe. %d\n", errno);
        close(result_pipe[0]);
        close(result_pipe[1]);
        give_back();
        return -9;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        give_back();
        close(result_pipe[0]);
        close(result_pipe[1]);
        close(input_pipe[0]);
        close(input_pipe[1]);
        dprintfx(D_ALWAYS, "ENERGY: ERROR: fork error!\n");
        return -199;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until the exec.
        dup2(input_pipe[0], 0);
        dup2(result_pipe[1], 1);
#ifdef SYS_close_range
        // Closes everything above stderr in one call; where the kernel refuses it, the loop covers
        // descriptors 3 to 1023.
        if (syscall(SYS_close_range, 3, ~0U, 0) != 0)
#endif
            for (int fd = 3; fd < 1024; fd++) close(fd);
        // Blocked and ignored signals are inherited across exec, so the mask and these two
        // handlers are put back to their defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        execve(helper.chars(), argv, envp);
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the daemon; the closed pipe then makes the parent return -199.
        _exit(127);
    }
    close(input_pipe[0]);
    // While the parent held its own copy of the write end, read could not report that the helper
    // had gone.
    close(result_pipe[1]);
    {
        // The URL carries the password and therefore travels over stdin, since argument lists show
        // up in process listings. A pipe may accept less than asked, hence the loop.
        std::string input = std::string(url) + "\n" + cec + "\n" + cec2 + "\n";
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(input_pipe[1], input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        std::fill(input.begin(), input.end(), '\0');
        close(input_pipe[1]);
    }
    // The child already has its identity, so the effective user is given back before the wait,
    // which can take many seconds.
    give_back();
    const int wait = power_env_int("POWER_CIM_WAIT_TIME", 1, 60, 20);
    fcntl(result_pipe[0], F_SETFL, fcntl(result_pipe[0], F_GETFL) | O_NONBLOCK);
    int result = 0;
    size_t got = 0;
    int answered = 0, closed_empty = 0;
    // Each pass uses up a try, also one that reads data or is interrupted. With the default wait
    // of 20 there are 21 tries of at most a second's pause, so a silent helper is given up after
    // about 21 seconds.
    for (int tries = 0; tries < wait + 1 && !answered; tries++) {
        // The answer is one int in native byte order and may arrive in pieces; got tells where the
        // next piece goes.
        const ssize_t n = read(result_pipe[0], (char *)&result + got, sizeof result - got);
        if (n > 0) {
            got += (size_t)n;
            if (got == sizeof result) answered = 1;
            continue;
        }
        if (n == 0) {
            // End of file before the whole int has arrived: the helper ended without a full
            // answer, which becomes -199 below.
            answered = closed_empty = 1;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            answered = closed_empty = 1;
            continue;
        }
        // Nothing yet: at most a second until the next try.
        struct pollfd p = {result_pipe[0], POLLIN, 0};
        poll(&p, 1, 1000);
    }
    close(result_pipe[0]);
    int st = 0;
    if (!answered) {
        kill(pid, SIGKILL);
        // Waiting after the kill reaps the child, which would otherwise remain as a zombie.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        dprintfx(D_ALWAYS, "ENERGY: ERROR: The CIM process is killed\n");
        return -9;
    }
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (closed_empty) return -199;
    // Turns an unsigned byte back into a signed one: 255 becomes -1 and 128 becomes -128, while
    // 127 stays.
    if (result >= 128) result -= 256;
    return result;
}

// ---- the policy queue's clean-up ------------------------------------------------------

int Startd::CollectTimerQueueObjs(Context *entry, void *set, void *other) {
    dprintfx(D_STARTD, "ENERGY: CollectTimerQueueObjs(): %p, %p, %p\n", (void *)entry, set, other);
    // Stores the pointer alone; the entry remains the queue's until CleanupTimerQueue dequeues it.
    if (entry != nullptr && set != nullptr) static_cast<std::set<Context *> *>(set)->insert(entry);
    return 1;
}

int printqueue(Context *entry, void *a, void *b) {
    // The queue hands out plain Context pointers; an entry of another type is passed over.
    PowerPolicyManager *p = dynamic_cast<PowerPolicyManager *>(entry);
    if (p == nullptr) return 1;
    char buf[64];
    dprintfx(D_STARTD, "ENERGY: printqueue(): (%p, %p, %p) %d, %d, %u, %s", (void *)entry, a, b, p->duration,
             p->phase, (unsigned)p->time, power_ctime(p->time, buf));
    return 1;
}

void Startd::CleanupTimerQueue() {
    std::set<Context *> entries;
    // The queue cannot change under its own scan: collect, then dequeue.
    power_policy_queue.scan(CollectTimerQueueObjs, &entries, nullptr);
    for (Context *e : entries) {
        dprintfx(D_STARTD, "ENERGY: Startd::CleanupTimerQueue(): (%p, %p)\n", (void *)&power_policy_queue,
                 (void *)e);
        // Deleted only if dequeue reports success; an entry that left the queue after the scan may
        // be in use elsewhere.
        if (power_policy_queue.dequeue(e)) delete e;
    }
    // Logs whatever is still queued after the clean-up.
    power_policy_queue.scan(printqueue, nullptr, nullptr);
}
