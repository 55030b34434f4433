// The execution daemon's machine record (see StartdMachine.h).
#include "startd/machine/StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>
#include <utmp.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "startd/machine/Sampler.h"

// Holds the execution daemon's machine record, fills it from samples and configuration, and
// encodes it for reports. Most setters store a value and mark its attribute code; encode then
// walks the change bits and routes the attributes whose bits are set. The periodic methods such as
// evaluateLoad take the machine lock around a whole round of setters, while the setters themselves
// take none. The run policy feeds the machine state, the START evaluation and the job match. The
// last known protocol version has a lock of its own.
extern char **environ;

namespace {

// The attributes whose change bits are raised at construction. A code added here must also fall
// within the range setChangebit accepts, or it is silently left out.
const int kStandardSet[] = {25006, 25010, 25012, 25014, 25016, 25120, 25029, 25031, 25041, 25033, 25035,
                            25037, 25054, 25118, 25116, 25117, 25119, 25056, 25059, 25089, 25083, 25090,
                            25088, 25149, 25086, 25074, 25087, 25091, 25098, 25099, 25034, 25003, 25132,
                            25134, 25135, 25136, 25137, 25150, 25138, 25157, 25159};

const char *const kEncodeName = "virtual int StartdMachine::encode(CvStream&)";

// Doubles that compare unordered count as different.
bool differs(double a, double b) { return !(a == b); }

}  // namespace

Machine *StartdMachine::createStartdMachine() { return new StartdMachine(); }

StartdMachine::StartdMachine()
    : _machine_lock(1, 0),
      _protocol_lock(1, 0),
      _last_known_version(0),
      _first_sample(1),
      _last_x_event(0),
      _user_idle(0),
      _prev_idle_sample(0),
      _last_start(1),
      _nonpinned_real_memory(0),
      _suppress_updates(0),
      _changebits(CHANGE_BITS) {
    // Raises the whole standard set, so a report encoded from a new record covers those attributes
    // even if nothing has been sampled yet.
    setChangebits();
    set_level(string(CV_RELEASE_TEXT));
    set_startd_cvversion(string(CV_RELEASE_TEXT));
}

StartdMachine::~StartdMachine() {
    // makeTopology creates the managers only when needed, so a pointer may still be null here,
    // which delete accepts.
    delete _cpu_mgr;
    delete _mcm_mgr;
    delete _pcore_mgr;
}

int StartdMachine::getLastKnownVersion() {
    static const char *const fn = "int Machine::getLastKnownVersion()";
    const int trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
                 "protocol lock", _protocol_lock.state(), _protocol_lock.shared_count());
    _protocol_lock.pr();
    if (trace)
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, "protocol lock",
                 _protocol_lock.state(), _protocol_lock.shared_count());
    // The value is copied while the read lock is held, so the caller gets a consistent number even
    // if a writer follows at once.
    const int v = _last_known_version;
    if (trace)
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
                 "protocol lock", _protocol_lock.state(), _protocol_lock.shared_count());
    _protocol_lock.v();
    return v;
}

void StartdMachine::setLastKnownVersion(int version) {
    // Zero and negative versions are ignored, so a version once learned is not lost. The 0 from
    // the constructor means that none has been set yet.
    if (version <= 0) return;
    CV_WRITE_LOCK(_protocol_lock, "protocol lock");
    _last_known_version = version;
    CV_UNLOCK(_protocol_lock, "protocol lock");
}

const int *StartdMachine::standardSet(int *count) {
    *count = (int)(sizeof kStandardSet / sizeof kStandardSet[0]);
    // The array is static: the caller must not free it and may keep the pointer.
    return kStandardSet;
}

void StartdMachine::setChangebit(int code) {
    const int bit = code - FIRST_CODE;
    // Codes outside the bit range are dropped without a message, and changebit answers 0 for them.
    if (bit >= 0 && bit < CHANGE_BITS) _changebits.set(bit);
}

void StartdMachine::setChangebits() {
    int n = 0;
    const int *set = standardSet(&n);
    for (int i = 0; i < n; i++) setChangebit(set[i]);
}

int StartdMachine::changebit(int code) const {
    const int bit = code - FIRST_CODE;
    return bit >= 0 && bit < CHANGE_BITS && _changebits.test(bit);
}

// ---- setters ------------------------------------------------------------------

#define CV_MARKING_SETTER(fn, type, member, code) \
    void StartdMachine::fn(type v) {              \
        if (member != v) {                        \
            member = v;                           \
            mark(code);                           \
        }                                         \
    }

// Each of these setters compares first and marks only a real change. With _cpus at 8, set_cpus(8)
// does nothing, while set_cpus(16) stores 16 and marks 25010. Values that stay the same thus cause
// no new marks, however often they are sampled.
CV_MARKING_SETTER(set_cpus, int, _cpus, 25010)
CV_MARKING_SETTER(set_custom_metric, int, _custom_metric, 25012)
CV_MARKING_SETTER(set_disk, int64_t, _disk, 25014)
CV_MARKING_SETTER(set_keyboard_idle, int, _keyboard_idle, 25029)
CV_MARKING_SETTER(set_mach_operating_system, int, _mach_operating_system, 25159)
CV_MARKING_SETTER(set_pages_paged_in, int64_t, _pages_paged_in, 25116)
CV_MARKING_SETTER(set_pages_paged_out, int64_t, _pages_paged_out, 25117)
CV_MARKING_SETTER(set_pages_freed, int64_t, _pages_freed, 25118)
CV_MARKING_SETTER(set_pages_scanned, int64_t, _pages_scanned, 25119)
CV_MARKING_SETTER(set_large_page_size, int64_t, _large_page_size, 25134)
CV_MARKING_SETTER(set_large_page_count, int64_t, _large_page_count, 25135)
CV_MARKING_SETTER(set_large_page_free, int64_t, _large_page_free, 25136)
CV_MARKING_SETTER(set_large_page_real_memory, int64_t, _large_page_real_memory, 25137)
CV_MARKING_SETTER(set_total_real_memory, int64_t, _total_real_memory, 25138)
CV_MARKING_SETTER(set_tmp, int64_t, _tmp, 25037)
CV_MARKING_SETTER(set_real_memory, int64_t, _real_memory, 25059)
CV_MARKING_SETTER(set_startd_configtime, int, _startd_configtime, 25083)
CV_MARKING_SETTER(set_startd_enteredstate, int, _startd_enteredstate, 25090)
CV_MARKING_SETTER(set_startd_running, int, _startd_running, 25086)
CV_MARKING_SETTER(set_swap_space, int64_t, _swap_space, 25099)
CV_MARKING_SETTER(set_startd_ckptversion, int, _startd_ckptversion, 25089)
CV_MARKING_SETTER(set_master_node_exclusive, int, _master_node_exclusive, 25041)
CV_MARKING_SETTER(set_startd_microsec_time, int, _startd_microsec_time, 25149)
CV_MARKING_SETTER(set_level, const string &, _level, 25033)
CV_MARKING_SETTER(set_subnet, const string &, _subnet, 25098)
CV_MARKING_SETTER(set_startd_state, const string &, _startd_state, 25091)
CV_MARKING_SETTER(set_startd_cvversion, const string &, _startd_cvversion, 25088)
#undef CV_MARKING_SETTER

void StartdMachine::set_load_average(double v) {
    // A NaN compares unequal even to itself, so it is stored and marked at every call.
    if (differs(_load_average, v)) {
        _load_average = v;
        mark(25031);
    }
}

void StartdMachine::set_machine_speed(double v) {
    if (differs(_machine_speed, v)) {
        _machine_speed = v;
        mark(25035);
    }
}

// Takes kilobytes but stores megabytes, rounded to nearest: 1535 gives 1, 1536 gives 2, and 511 or
// less gives 0. Unlike the comparing setters it marks its attribute at every call, even when the
// figure is the same.
void StartdMachine::set_free_real_memory(int64_t kb) {
    int64_t mb = 0;
    if (kb >= 1) {
        mb = kb / 1024 + ((kb % 1024) >= 512 ? 1 : 0);
        if (mb < 1) mb = 0;
    }
    _free_real_memory = mb;
    mark(25120);
}

void StartdMachine::set_hierarchical_level_delay(double x) {
    // A running average in which each new value weighs half: from 0, the values 8, 4 and 2 give 8,
    // then 6, then 4. Once the average is 0, the next value is taken as it is.
    double v = _hierarchical_level_delay > 0.0 ? (_hierarchical_level_delay + x) / 2.0 : x;
    // Written as a negated comparison so that NaN also becomes 0, not just negative results.
    if (!(v >= 0.0)) v = 0.0;
    _hierarchical_level_delay = v;
    mark(25132);
}

void StartdMachine::set_feature_list(Element *list) {
    CvMachine::set_feature_list(list);
    mark(25016);
}

void StartdMachine::append_feature_list(Element *list) {
    CvMachine::append_feature_list(list);
    mark(25016);
}

void StartdMachine::set_pool_list(Element *list) {
    CvMachine::set_pool_list(list);
    mark(25056);
}

void StartdMachine::append_pool_list(Element *list) {
    CvMachine::append_pool_list(list);
    mark(25056);
}

void StartdMachine::append_pool(int pool) {
    // The mark below is set even when the pool was already in the list.
    CvMachine::append_pool(pool);  // adds the stanza only for a new pool
    mark(25056);
}

// ---- run policy and state ---------------------------------------------------------

void StartdMachine::setCurrentRunpolicy(int max_starters, const std::vector<CvRunclass> &classes) {
    // The classes just read take over what the previous policy's classes of
    // the same name hold: their starters in use and a drain.
    std::vector<CvRunclass> previous = _runpolicy.runclasses;
    // The merge works on copies, and the live policy is replaced only at the end. The method takes
    // no lock itself.
    std::vector<CvRunclass> merged = classes;
    for (CvRunclass &c : merged) {
        for (size_t i = 0; i < previous.size(); i++) {
            const CvRunclass &old = previous[i];
            if (!(old.name == c.name)) continue;
            // A drained class stays drained across a new configuration. Otherwise a class with
            // more starters in use than its new limit is draining: 5 in use against a new maximum
            // of 3 sets FLAG_DRAINING, while 3 against 3 does not.
            if (old.flags & CvRunclass::FLAG_DRAINED) {
                c.flags |= CvRunclass::FLAG_DRAINED;
            } else if (old.starters_inuse > c.max_initiators) {
                if (!strcasecmp(c.name.chars(), "data_stage"))
                    dprintfx(
                        D_STARTD,
                        "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                        "machine dstg max starters %d).\n",
                        c.name.chars(), old.starters_inuse, c.max_initiators, _runpolicy.max_dstg_starters);
                else
                    dprintfx(
                        D_STARTD,
                        "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                        "machine max starters %d).\n",
                        c.name.chars(), old.starters_inuse, c.max_initiators, max_starters);
                c.flags |= CvRunclass::FLAG_DRAINING;
            }
            c.starters_inuse = old.starters_inuse;
            // Removing the matched class leaves in previous only those that are no longer
            // configured, which the loop below relies on. The break must follow, since old refers
            // into the vector just changed.
            previous.erase(previous.begin() + (long)i);
            break;
        }
    }
    // A class no longer configured stays, closed, while steps still use it.
    for (CvRunclass &old : previous) {
        if (old.starters_inuse <= 0) continue;
        // With no initiators and the closed flag the class stays in the list only to carry its
        // count of starters in use. It drops out at a later configuration once that count is 0.
        old.max_initiators = 0;
        old.flags |= CvRunclass::FLAG_CLOSED;
        merged.push_back(old);
    }
    _runpolicy.runclasses = merged;
    _runpolicy.max_starters = max_starters;
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             __PRETTY_FUNCTION__, _runpolicy.max_starters, startd_running());
    mark(25034);
}

// The pointer refers into the policy's vector, so it must not be kept across setCurrentRunpolicy,
// which replaces the contents. Null means that no class has that name.
CvRunclass *StartdMachine::runclass(const char *name) {
    for (CvRunclass &c : _runpolicy.runclasses)
        if (c.name == name) return &c;
    return nullptr;
}

void StartdMachine::getStateInfo(string &state) {
    // With a maximum of 4, no starters in use gives Idle, 1 to 3 give Running, and 4 or more give
    // Busy. A maximum of 0 gives None whatever is in use.
    const int max = _runpolicy.max_starters;
    const int inuse = startd_running();
    if (max == 0)
        state = "None";
    else if (inuse < 1)
        state = "Idle";
    else if (inuse < max)
        state = "Running";
    else
        state = "Busy";
}

// Receives the computed state by reference and may replace the text before it is stored. It runs
// with the machine lock held; null means no hook.
void (*StartdMachine::globalStateHook)(string &) = nullptr;

void StartdMachine::initState() {
    lock(__PRETTY_FUNCTION__);
    string state;
    getStateInfo(state);
    if (globalStateHook) globalStateHook(state);
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", state.chars());
    // The time is renewed at every call, even when the state text comes out the same as before.
    set_startd_enteredstate(startd_sampler::now_seconds());
    unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::timeStamp(int now) {
    lock(__PRETTY_FUNCTION__);
    set_startd_enteredstate(now);
    unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::stampConfiguration() {
    struct timeval tv;
    // One reading of the clock supplies both fields, so the seconds and microseconds belong to the
    // same moment.
    startd_sampler::now(&tv);
    set_startd_configtime((int)tv.tv_sec);
    set_startd_microsec_time((int)tv.tv_usec);
}

// ---- sampling -----------------------------------------------------------------

void StartdMachine::sample_memory() {
    // These figures come from the current sample record, so the callers run read_proc_fs first.
    // Free swap stays in kilobytes, while set_free_real_memory converts its value to megabytes.
    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in((int64_t)calc_pages_paged_in());
    set_pages_paged_out((int64_t)calc_pages_paged_out());
    set_pages_freed(calc_pages_freed());
    set_pages_scanned(calc_pages_scanned());
    set_free_real_memory(calc_free_real_mem());
    set_large_page_free(calc_large_page_free());
}

void StartdMachine::reset() {
    read_proc_fs();
    const int64_t kb = calc_total_regular_real_mem();
    int64_t mb = kb / 1024 + ((kb % 1024) >= 512 ? 1 : 0);
    // A total that is missing or rounds to nothing is recorded as 16 MB: 400 kB would round to 0
    // and becomes 16. The other two totals in this method fall back to 16 in the same way.
    if (kb < 1 || mb < 1) mb = 16;
    set_real_memory(mb);
    int64_t np = calc_total_nonpinned_real_mem();
    np = np / 1024 + ((np % 1024) >= 512 ? 1 : 0);
    _nonpinned_real_memory = np < 1 ? 16 : np;

    struct addrinfo hints {
    }, *res = nullptr;
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    if (getaddrinfo(_name.chars(), nullptr, &hints, &res) == 0 && res != nullptr) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text,
                  sizeof text);
        // The address has already been copied into text, so the result list can be freed before
        // the subnet is built.
        freeaddrinfo(res);
        string subnet(text);
        subnet.strtrunc('.');
        set_subnet(subnet);
    } else {
        dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", _name.chars());
    }
    if (custom_metric() == 0) set_custom_metric(1);
    // Together with the sample time on the next line this sets the starting point for the growth
    // limit in userIdleTime: 60 seconds later the idle time can be at most 86460.
    _user_idle = 86400;
    _prev_idle_sample = startd_sampler::now_seconds();
    sample_memory();
    set_large_page_size(calc_large_page_size());
    set_large_page_count(calc_large_page_count());
    set_large_page_real_memory(calc_total_large_page_real_mem());
    // This total already comes in megabytes, unlike the two kilobyte figures above, so it is not
    // converted again.
    int64_t total = calc_total_config_real_mem();
    set_total_real_memory(total < 1 ? 16 : total);
}

int StartdMachine::ttyIdleTime(const char *tty) {
    char rel[512], p[4096];
    snprintf(rel, sizeof rel, "/dev/%s", tty != nullptr ? tty : "");
    startd_sampler::path(rel, p, sizeof p);
    struct stat st;
    // If stat fails the access time stays 0, and the terminal seems idle since the epoch. Such a
    // large value does not hide a terminal that was used more recently.
    long atime = 0;
    if (stat(p, &st) != 0)
        dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%llx), errno = %d\n", p, (unsigned long long)(uintptr_t)&st,
                 errno);
    else
        atime = (long)st.st_atime;
    long idle = (long)startd_sampler::now_seconds() - atime;
    // An access time ahead of the clock counts as use right now, and very large values are capped
    // so that the result fits an int.
    if (idle < 0) idle = 0;
    return idle > INT_MAX ? INT_MAX : (int)idle;
}

int StartdMachine::userIdleTime() {
    char p[4096];
    FILE *f = fopen(startd_sampler::path("/var/run/utmp", p, sizeof p), "r");
    // Asked at every report: a host without login records (a container)
    // says so once in the default log, then only under D_STARTD, until the
    // records can be read again.
    static std::atomic<int> utmp_missing(0);
    if (f == nullptr) {
        const auto level = utmp_missing.exchange(1) ? D_STARTD : D_ALWAYS;
        dprintfx(level, "fopen failure of /var/run/utmp\n");
        dprintfx(level, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    utmp_missing = 0;
    int idle = INT_MAX;
    struct utmp u;
    static_assert(sizeof(struct utmp) == 384, "login records are 384 bytes");
    while (fread(&u, sizeof u, 1, f) == 1) {
        // Only records of logged-in users name a terminal that matters here; boot, login and
        // dead-process entries are passed over.
        if (u.ut_type != USER_PROCESS) continue;
        char line[sizeof u.ut_line + 1];
        memcpy(line, u.ut_line, sizeof u.ut_line);
        // ut_line need not end in a null byte when the name fills the field, so the copy has one
        // extra byte for it.
        line[sizeof u.ut_line] = '\0';
        const int t = ttyIdleTime(line);
        if (t < idle) idle = t;
    }
    fclose(f);
    for (const string &tty : _tty) {
        if (tty.empty()) continue;
        const int t = ttyIdleTime(tty.chars());
        dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", tty.chars(), t);
        if (t < idle) idle = t;
    }
    const int now = startd_sampler::now_seconds();
    // While no X event has been recorded the value is 0 and x is the whole time since the epoch,
    // so the other limits decide.
    const long x = (long)now - _last_x_event;
    if (x < idle) idle = (int)x;
    // The idle time cannot grow faster than the clock. If it was 30 seconds at a reading 60
    // seconds ago, it is now at most 90, even if the terminal that was in use has since vanished
    // from the login records. The previous sample time must be replaced only after this sum.
    const long grown = (long)_user_idle + ((long)now - _prev_idle_sample);
    _prev_idle_sample = now;
    if (grown < idle) idle = (int)grown;
    _user_idle = idle;
    dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", idle);
    return idle;
}

// When the file system cannot be queried, free_fs_blocks gives 50000 and the result is 49488.
int64_t StartdMachine::calcDisk(const char *path) { return free_fs_blocks(path) - 512; }

int StartdMachine::forkCustomMetric(const char *command) {
    static const char *const fn = "int StartdMachine::forkCustomMetric(char*)";
    std::vector<std::string> words;
    {
        std::string w;
        for (const char *c = command; c != nullptr && *c; c++) {
            // Splits on blanks and tabs only. No shell is involved, so quotes and variables reach
            // the program as plain text.
            if (*c == ' ' || *c == '\t') {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += *c;
            }
        }
        if (!w.empty()) words.push_back(w);
    }
    if (words.empty()) return 1;
    std::vector<char *> argv;
    // argv points into the strings in words, so that vector must not change until the program has
    // been spawned.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", fn, command);
    // A program that cannot be run is a spawn failure (1), not an exit
    // code of its own.
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first word has to be a usable path to the program.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || pid <= 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", fn, command, (int)pid);
    int st = 0;
    // Blocks until the program ends; a signal that interrupts the wait only starts it again.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code and yields 1, the same value as an empty
    // command or a failed spawn.
    if (!WIFEXITED(st)) return 1;
    dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", fn, WEXITSTATUS(st));
    return WEXITSTATUS(st);
}

void (*StartdMachine::promptReportHook)() = nullptr;

void StartdMachine::evaluateLoad() {
    lock(__PRETTY_FUNCTION__);
    // Memory and paging are sampled here only in the first round or while the state is Idle.
    // memoryRealVirtual samples them whatever the state is.
    if (_first_sample || _startd_state == "Idle") {
        read_proc_fs();
        sample_memory();
    }
    set_disk(calcDisk(_execute_dir.chars()));
    set_tmp(calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime());
    set_load_average(calc_load_avg());
    set_mach_operating_system(MACH_OS_LINUX);
    // The first round only fills the record; START is compared from the second round on, and not
    // at all while updates are suppressed.
    if (!_first_sample && !_suppress_updates) {
        int r = 0;
        const EXPR *start = _runpolicy.start();
        // Without a START expression the result counts as TRUE and as successfully evaluated.
        const int rc = start != nullptr ? evaluate_bool(start, &r, this, nullptr, nullptr) : (r = 1, 0);
        if (rc < 0) {
            dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update\n");
            // A failed evaluation leaves _last_start as it was and calls the hook each time it
            // happens. The hook runs with the machine lock held.
            if (promptReportHook) promptReportHook();
        } else if ((r != 0) != (_last_start != 0)) {
            dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n",
                     _last_start ? "TRUE" : "FALSE", r ? "TRUE" : "FALSE");
            // Remembering the result means that only a change calls the hook: TRUE, TRUE, FALSE,
            // FALSE calls it once, since the constructor starts with TRUE.
            _last_start = r != 0;
            if (promptReportHook) promptReportHook();
        }
    }
    _first_sample = 0;
    unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::memoryRealVirtual() {
    lock(__PRETTY_FUNCTION__);
    read_proc_fs();
    sample_memory();
    unlock(__PRETTY_FUNCTION__);
}

int StartdMachine::jobMatch(Step *step) {
    const EXPR *start = _runpolicy.start();
    // No START expression means that every step is accepted. An expression that cannot be
    // evaluated refuses the step, whereas evaluateLoad only asks for a report in that case.
    if (start == nullptr) return 1;
    int r = 0;
    Context *job = step != nullptr ? step->job() : nullptr;
    if (evaluate_bool(start, &r, this, step, job) < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n",
                 step ? step->id().chars() : "");
        return 0;
    }
    if (!r) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n",
                 step ? step->id().chars() : "");
        return 0;
    }
    return 1;
}

// ---- classes --------------------------------------------------------------------

namespace {

// Touches only the drained flag, so a class that is closed or still draining keeps those flags on
// resume.
void set_drained(CvRunclass &c, bool drain) {
    if (drain)
        c.flags |= CvRunclass::FLAG_DRAINED;
    else
        c.flags &= ~CvRunclass::FLAG_DRAINED;
}

}  // namespace

void StartdMachine::set_policy_expressions(const string &suspend, const string &cont, const string &vacate,
                                           const string &kill, int prestarted) {
    // Marks nothing by itself: encode sends the remaining policy attributes when the run policy's
    // bit is set.
    _suspend_text = suspend;
    _continue_text = cont;
    _vacate_text = vacate;
    _kill_text = kill;
    _prestarted_starters = prestarted;
}

void StartdMachine::class_control(Vector<string> &classes, bool drain) {
    dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
    // An empty list returns before the lock is taken, so nothing is marked or stamped.
    if (classes.size() == 0) return;
    lock(__PRETTY_FUNCTION__);
    // The word allclasses has this meaning only as the first entry. In a list of names, those that
    // match no class are skipped.
    if (classes[0] == "allclasses") {
        for (CvRunclass &c : _runpolicy.runclasses) set_drained(c, drain);
    } else {
        for (int i = 0; i < classes.size(); i++)
            if (CvRunclass *c = runclass(classes[i])) set_drained(*c, drain);
    }
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             __PRETTY_FUNCTION__, _runpolicy.max_starters, startd_running());
    // Marked and stamped even if no flag changed, and while the lock is still held, since
    // stampConfiguration takes none itself.
    mark(25034);
    stampConfiguration();
    unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::drain_class(Vector<string> &classes) { class_control(classes, true); }

void StartdMachine::resume_class(Vector<string> &classes) { class_control(classes, false); }

// ---- the report ------------------------------------------------------------------

int StartdMachine::route_code(CvStream &s, int code, int &ok) {
    const CvField *f = fields()->find(code);
    // Returns 1 without touching ok, so an unknown code does not end the report.
    if (f == nullptr) return 1;  // an attribute this record does not keep
    int rc;
    if (f->kind == CV_FIELD_CODE)
        rc = encode_field(s, *f);
    else
        rc = route_variable(s, (CV_Specification)code);
    if (rc) {
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                 specification_to_string((CV_Specification)code), (long)code, kEncodeName);
    } else {
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_to_string((CV_Specification)code), (long)code, kEncodeName);
        ok = 0;
    }
    return rc;
}

int StartdMachine::encode(CvStream &s) {
    // The stream's route flag picks the form: name and adapter list for the adapter flag, the base
    // class encoding for other flags, and the changed attributes for a report. ok starts at 1 and
    // is cleared by the first failure, which also ends the loops.
    int ok = 1;
    if (s.route_flag() == ADAPTER_ROUTE_FLAG)
        return route_code(s, CV_MACHINE_NAME, ok) && route_code(s, CV_MACHINE_ADAPTER_LIST, ok) && ok;
    if (s.route_flag() != REPORT_ROUTE_FLAG) return CvMachine::encode(s);
    // The run policy travels as its text: the daemon's own policy as it is now.
    if (changebit(CV_MACHINE_RUNPOLICY)) _runpolicy_text = _runpolicy.format();
    // The name always goes first, so the receiver knows whose report it is.
    if (!route_code(s, CV_MACHINE_NAME, ok)) return 0;
    for (int n = 0; n < CHANGE_BITS && ok; n++)
        if (_changebits.test(n) && FIRST_CODE + n != CV_MACHINE_NAME &&
            !route_topology(s, FIRST_CODE + n, ok))
            route_code(s, FIRST_CODE + n, ok);
    // The rest of the policy goes with the run policy, so a receiver that
    // starts again learns it with the standard set.
    if (changebit(CV_MACHINE_RUNPOLICY))
        for (int code = CV_MACHINE_SUSPEND_EXPR; code <= CV_MACHINE_PRESTARTED_STARTERS && ok; ++code)
            route_code(s, code, ok);
    if (!ok) return 0;
    // Newer peers get the SMT state even when it has not changed. The bit is tested because the
    // loop above has already sent code 25163 when it is set.
    if (s.peer_version() > 139 && !_changebits.test(25163 - FIRST_CODE)) {
        if (route_code(s, 25162, ok)) route_topology(s, 25163, ok);
    }
    return ok;
}

// ---- lock ---------------------------------------------------------------------

void StartdMachine::lock(const char *who) {
    // The flag is tested first so that the lock's value is read for the message only while lock
    // tracing is on. The who argument serves only these messages.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for write, value = %d\n", who, _name.chars(),
                 _machine_lock.value());
    _machine_lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s : Got Machine write lock, value = %d\n", who, _machine_lock.value());
}

void StartdMachine::readLock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for read, value = %d\n", who, _name.chars(),
                 _machine_lock.value());
    // Takes the lock shared, where lock takes it exclusively; unlock releases either kind.
    _machine_lock.pr();
}

void StartdMachine::unlock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on Machine %s , value = %d\n", who, _name.chars(),
                 _machine_lock.value());
    // Each lock or readLock needs exactly one unlock, on every path out of the caller. The message
    // above comes first, so it shows the value while the lock is still held.
    _machine_lock.v();
}
