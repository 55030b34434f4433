// The machine's processor model from Linux (see Topology.h).
#include "startd/machine/Topology.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"

namespace {

// Builds the machine's processor model (available CPUs, cores and modules) by reading sysfs and
// the device tree below a root that can be set. The CPU manager's evaluate finds the available
// set. The core and module passes mask their own sets with it, so it has to run before them. The
// module pass also writes back to it, taking out the CPUs of nodes without memory. The core and
// module managers mark what they find, delete the rest and return 1 when a set or the list
// changed. SMT state is read and switched through the online files of the secondary threads.
std::mutex g_root_lock;
string g_root;
std::mutex g_missing_lock;
// Full paths already logged as missing, guarded by g_missing_lock. It grows until
// resetTopologyMissingLog empties it.
std::set<std::string> g_missing;

std::string path_of(const std::string &p) { return std::string(topologyRoot().chars()) + p; }

// The CPU and node directories end in a slash because entry names are appended to them directly;
// the device tree path is only listed.
const char *const kCpuDir = "/sys/devices/system/cpu/";
const char *const kNodeDir = "/sys/devices/system/node/";
const char *const kDeviceTree = "/proc/device-tree/cpus";

// "Cannot open" of a file: a file that does not exist is logged once per
// run (it is missing by design), other failures every time.
void cannot_open(const char *fmt, const char *fn, const std::string &file, int err) {
    if (err == ENOENT) {
        std::lock_guard<std::mutex> g(g_missing_lock);
        if (!g_missing.insert(file).second) return;
    }
    dprintfx(D_ALWAYS, fmt, fn, file.c_str(), err);
}

// The entry names of a directory (in directory order); false when it
// cannot be opened.
bool list_dir(const std::string &dir, std::vector<std::string> &names, int &err) {
    // On failure names stays as it was passed in and err holds the errno; on success err is not
    // written. Callers that go on after a failure therefore work on an empty list.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        err = errno;
        return false;
    }
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return true;
}

// "<prefix><digits>" only: the number, else -1.
int number_after(const std::string &name, const char *prefix) {
    const size_t n = strlen(prefix);
    // At most nine digits are accepted, which keeps atoi within the range of int. "cpu12" gives
    // 12, while "cpu", "cpufreq" and a name with ten digits give -1.
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 9) return -1;
    for (size_t i = n; i < name.size(); ++i)
        if (!isdigit((unsigned char)name[i])) return -1;
    return atoi(name.c_str() + n);
}

// The online state of a CPU's directory: 1 online (also without an online
// file), 0 offline, -1 read failure (logged).
int online_state(const char *fn, const std::string &dir) {
    const std::string file = dir + "/online";
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        // Linux gives no online file to a CPU that cannot be switched off, so a missing file
        // counts as online and is not logged.
        if (errno == ENOENT) return 1;
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, file.c_str(), errno);
        return -1;
    }
    char c = 0;
    const ssize_t r = read(fd, &c, 1);
    // Saved at once, because close may overwrite errno before the message is written.
    const int err = errno;
    close(fd);
    if (r != 1) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, file.c_str(), err);
        return -1;
    }
    return c == '1' ? 1 : 0;
}

// The CPU id of a "cpu<digits>" directory from its physical_id; -2 when the
// file does not open, -1 when it cannot be read or holds no number.
int physical_id(const char *fn, const std::string &dir) {
    const std::string file = dir + "/physical_id";
    FILE *f = fopen(file.c_str(), "r");
    if (f == nullptr) {
        // The result -2 is kept apart from -1 because cpu_id falls back to the directory name only
        // when this file did not open.
        cannot_open("%s:Cannot open file %s. errno=%d.\n", fn, file, errno);
        return -2;
    }
    char line[65];
    int id = -1;
    if (fgets(line, sizeof line, f) == nullptr) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, file.c_str());
    } else {
        char *end = nullptr;
        const long v = strtol(line, &end, 10);
        // The range check keeps the id below the machine's CPU limit. "12" followed by a newline
        // gives 12; text without a leading number leaves end at line and the result at -1.
        if (end != line && v >= 0 && v < CV_MAX_MACHINE_CPUS) {
            id = (int)v;
            dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", id);
        }
    }
    fclose(f);
    return id;
}

// The id of the CPU entry `name` in `dir`: its physical_id, else (SMT not
// supported) the number of its name. -1 when none.
int cpu_id(const char *fn, const std::string &dir, const std::string &name, SmtStateType smt,
           int *from_name) {
    *from_name = 0;
    const int number = number_after(name, "cpu");
    if (number < 0) return -1;
    const int id = physical_id(fn, dir + name);
    // A number that was read and a failed read (-1) both end here; only a file that did not open
    // goes on to the name.
    if (id != -2) return id;
    // With SMT enabled or disabled the directory number is not taken as the id, so the CPU is left
    // out.
    if (smt != SMT_NOT_SUPPORTED) return -1;
    dprintfx(D_FULLDEBUG, "%s:The CPU Id is %d (Got from %s)\n", fn, number, dir.c_str());
    *from_name = 1;
    return number;
}

// Without an owner SMT counts as not supported, which lets cpu_id use the number in the directory
// name.
SmtStateType owner_smt(const CpuOwner *o) { return o != nullptr ? o->smtState() : SMT_NOT_SUPPORTED; }

// The online file of CPU `cpu` (its number).
std::string cpu_online_file(int cpu) {
    char buf[64];
    snprintf(buf, sizeof buf, "cpu%d/online", cpu);
    return path_of(kCpuDir) + buf;
}

// The CPUs but the first of every core (threads per core = CPUs / cores).
std::vector<int> secondary_threads(int cores, int cpus) {
    // Counts on the threads of one core being numbered in a row. With 2 cores and 8 CPUs there are
    // 4 threads per core and the result is 1, 2, 3, 5, 6, 7; CPUs 0 and 4 are the first of their
    // cores and are left out. Unknown counts or one thread per core give an empty list.
    std::vector<int> out;
    if (cores <= 0 || cpus <= 0 || cores == cpus) return out;
    const int threads = cpus / cores;
    for (int k = 0; k < cores; ++k)
        for (int i = 1; i < threads; ++i) out.push_back(k * threads + i);
    return out;
}

}  // namespace

const string &topologyRoot() {
    std::lock_guard<std::mutex> g(g_root_lock);
    return g_root;
}

void setTopologyRoot(const string &root) {
    std::lock_guard<std::mutex> g(g_root_lock);
    g_root = root;
}

// After this call a file that is still missing is logged once more.
void resetTopologyMissingLog() {
    std::lock_guard<std::mutex> g(g_missing_lock);
    g_missing.clear();
}

// Has to run before the machine makes its processor model, since the managers are allocated
// through these hooks.
void registerTopologyFactories() {
    CpuManager::registerAlloc(StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(StartdLinuxPCoreManager::allocPCoreMgr);
    CvMcm::registerAlloc(StartdLinuxMcm::allocMcm);
    CvPCore::registerAlloc(StartdLinuxPCore::allocPCore);
}

CpuManager *StartdLinuxCpuManager::allocCpuMgr() { return new StartdLinuxCpuManager(); }
McmManager *StartdLinuxMcmManager::allocMcmMgr() { return new StartdLinuxMcmManager(); }
PCoreManager *StartdLinuxPCoreManager::allocPCoreMgr() { return new StartdLinuxPCoreManager(); }
CvMcm *StartdLinuxMcm::allocMcm() { return new StartdLinuxMcm(); }
CvPCore *StartdLinuxPCore::allocPCore() { return new StartdLinuxPCore(); }

StartdLinuxMcm::StartdLinuxMcm(int mcm_id, CpuOwner *machine) {
    mcmId(mcm_id);
    setOwner(machine);
}

// The thread count is kept because evaluate works out the core's CPU numbers from it and the core
// id.
StartdLinuxPCore::StartdLinuxPCore(int core_id, int t, CpuOwner *machine) : threads(t) {
    coreId(core_id);
    setOwner(machine);
}

// ---- available CPUs -------------------------------------------------------------------

Boolean StartdLinuxCpuManager::evaluate() {
    // Collects the ids of the online CPUs, cuts them down to the configured CPUs and stores the
    // set only when it differs from the one kept.
    static const char *const fn = "Boolean StartdLinuxCpuManager::evaluate()";
    const std::string dir = path_of(kCpuDir);
    std::vector<std::string> names;
    int err = 0;
    BitArray set(0);
    if (!list_dir(dir, names, err)) {
        // The pass goes on without names after this, so the available set becomes empty.
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), err);
    }
    const SmtStateType smt = owner_smt(owner());
    for (const std::string &name : names) {
        int from_name = 0;
        const int id = cpu_id(fn, dir, name, smt, &from_name);
        // Offline CPUs are never available, whichever way the id came.
        if (id >= 0 && online_state(fn, dir + name) == 1) set += id;
    }
    dprintfx(D_STARTD, "AFNT : available cpus %s\n", set.to_string().chars());
    const int limit = configuredCount();
    // Both 0 and -1 mean that no count is configured, and every online CPU found stays available.
    if (limit != 0 && limit != -1) {
        BitArray mask(0);
        // The configured mask is used only when it names exactly as many CPUs as the limit;
        // otherwise the limit alone decides.
        if (configuredCpus().ones() == limit) {
            mask = configuredCpus();
        } else {
            int taken = 0;
            // Takes the lowest ids first: with a limit of 2 and CPUs 0, 1, 4 and 5 online the mask
            // becomes 0 and 1.
            for (int c = set.next_set(0); c >= 0 && taken < limit; c = set.next_set(c + 1), ++taken)
                mask += c;
        }
        // Both sets are brought to the larger size before they are combined, so neither loses a
        // bit to the resize.
        const int n = std::max(mask.size(), set.size());
        mask.resize(n);
        set.resize(n);
        set &= mask;
    }
    // The size is compared as well as the bits, because the cores size their own sets by this one.
    if (set == availCpusBArray() && set.size() == availCpusBArray().size()) return 0;
    availCpusBArray(set);
    return 1;
}

// ---- cores and SMT --------------------------------------------------------------------

int StartdLinuxPCoreManager::findNumCores() {
    static const char *const fn = "int StartdLinuxPCoreManager::findNumCores()";
    const std::string dir = path_of(kDeviceTree);
    std::vector<std::string> names;
    int err = 0;
    if (!list_dir(dir, names, err)) {
        cannot_open("%s:Cannot open file %s. errno = %d.\n", fn, dir, err);
        return 0;
    }
    int n = 0;
    // Each processor entry of the device tree counts as one core. A machine without such entries
    // has 0 cores, so SMT is reported as not supported and no core objects are made.
    for (const std::string &name : names)
        if (name.find("PowerPC") != std::string::npos) ++n;
    return n;
}

int StartdLinuxPCoreManager::findNumCpus() {
    static const char *const fn = "int StartdLinuxPCoreManager::findNumCpus()";
    const std::string dir = path_of(kCpuDir);
    std::vector<std::string> names;
    int err = 0;
    if (!list_dir(dir, names, err)) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), err);
        return 0;
    }
    int n = 0;
    // Only CPUs with a usable physical_id are counted. The directory name is no substitute here,
    // unlike in cpu_id, so a machine without these files gives 0.
    for (const std::string &name : names)
        if (number_after(name, "cpu") >= 0 && physical_id(fn, dir + name) >= 0) ++n;
    return n;
}

SmtStateType_t StartdLinuxPCoreManager::findSmtState() {
    static const char *const fn = "SmtStateType_t StartdLinuxPCoreManager::findSmtState()";
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    if (cores <= 0 || cpus <= 0 || cores == cpus) return SMT_NOT_SUPPORTED;
    // Enabled holds only if every secondary thread is online. One that is offline or cannot be
    // read turns the result to disabled, and the loop still goes on so that each such CPU is
    // logged.
    SmtStateType state = SMT_ENABLED;
    for (int cpu : secondary_threads(cores, cpus)) {
        const std::string file = cpu_online_file(cpu);
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, file.c_str(), errno);
            state = SMT_DISABLED;
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, file.c_str(), errno);
            state = SMT_DISABLED;
        } else if (c != '1') {
            dprintfx(D_FULLDEBUG, "%s:The cpu %d is off line.\n", fn, cpu);
            state = SMT_DISABLED;
        }
        close(fd);
    }
    return state;
}

// Writes the character as given ('1' for on, '0' for off) to the online file of each secondary
// thread; the first CPU of a core is not touched. A failure makes the result 0, but the remaining
// CPUs are still tried. Without secondary threads nothing is written and the result is 1.
Boolean StartdLinuxPCoreManager::setSmtState(char state) {
    static const char *const fn = "Boolean StartdLinuxPCoreManager::setSmtState(char)";
    Boolean ok = 1;
    for (int cpu : secondary_threads(findNumCores(), findNumCpus())) {
        const std::string file = cpu_online_file(cpu);
        const int fd = open(file.c_str(), O_WRONLY);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, file.c_str(), errno);
            ok = 0;
            continue;
        }
        if (write(fd, &state, 1) != 1) {
            dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, file.c_str(), errno);
            ok = 0;
        } else {
            dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", fn, cpu,
                     state == '1' ? "ON" : "OFF");
        }
        close(fd);
    }
    return ok;
}

// Returns 1 for a new core and 0 for a known one. Either way the core is marked present, which is
// what keeps it through the sweep in evaluate.
int StartdLinuxPCoreManager::addPCore(int core_id, int threads) {
    for (CvPCore *c : _cores)
        if (c->coreId() == core_id) {
            c->present(1);
            return 0;
        }
    StartdLinuxPCore *c = new StartdLinuxPCore(core_id, threads, owner());
    PCoreManager::addPCore(c);
    c->present(1);
    return 1;
}

// Works by mark and sweep: all marks are cleared, addPCore marks the cores found, and cores left
// unmarked are deleted. If either count is 0 nothing is marked and the whole list goes.
Boolean StartdLinuxPCoreManager::evaluate() {
    for (CvPCore *c : _cores) c->present(0);
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    if (cores > 0 && cpus > 0)
        for (int k = 0; k < cores; ++k) addPCore(k, cpus / cores);
    Boolean changed = 0;
    for (auto it = _cores.begin(); it != _cores.end();) {
        if ((*it)->present()) {
            StartdLinuxPCore *core = dynamic_cast<StartdLinuxPCore *>(*it);
            // A new core starts without CPUs, so it reports a change itself as soon as it gets
            // some.
            if (core != nullptr && core->evaluate()) changed = 1;
            ++it;
        } else {
            // The manager owns its cores, so the object is deleted before its entry; erase gives
            // the next position, which is why the loop header does not advance.
            delete *it;
            it = _cores.erase(it);
            changed = 1;
        }
    }
    return changed;
}

Boolean StartdLinuxPCore::evaluate() {
    static const char *const fn = "Boolean StartdLinuxPCore::evaluate()";
    CpuManager *cm = owner() != nullptr ? owner()->cpuManager() : nullptr;
    BitArray set = cpuBArray();
    if (cm != nullptr) set.resize(cm->availCpusBArray().size());
    for (int i = 0; i < threads; ++i) {
        // CPU numbers follow from the core id: with 4 threads, core 2 has CPUs 8 to 11.
        const int cpu = threads * coreId() + i;
        const std::string file = cpu_online_file(cpu);
        const int fd = open(file.c_str(), O_RDONLY);
        char c = 0;
        if (fd < 0) {
            // The boot CPU has no online switch: it is online.
            if (errno == ENOENT) {
                set += cpu;
                continue;
            }
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, file.c_str(), errno);
            continue;
        }
        if (read(fd, &c, 1) != 1)
            dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, file.c_str(), errno);
        else if (c == '1')
            set += cpu;
        close(fd);
    }
    dprintfx(D_STARTD, "AFNT : pcore %d cpus %s\n", coreId(), set.to_string().chars());
    // The loop above starts from the kept set and only adds to it, so this mask is what takes out
    // CPUs that are no longer available.
    if (cm != nullptr) set &= cm->availCpusBArray();
    if (set == cpuBArray()) return 0;
    cpuBArray() = set;
    return 1;
}

// ---- modules ------------------------------------------------------------------------------

int StartdLinuxMcmManager::addMCM(int physical_id, int mcm_id) {
    CvMcm *m = nullptr;
    int made = 0;
    auto it = _mcms.begin();
    for (; it != _mcms.end(); ++it) {
        if ((*it)->mcmId() == mcm_id) {
            m = *it;
            break;
        }
        // The list is kept in ascending order of module id, so the first larger id ends the search
        // and marks the place to insert. With modules 0 and 2, module 1 goes in before 2.
        if ((*it)->mcmId() > mcm_id) break;
    }
    if (m == nullptr) {
        m = new StartdLinuxMcm(mcm_id, owner());
        _mcms.insert(it, m);
        made = 1;
    }
    // Marks the module as found in this pass; evaluate deletes those not in the set.
    _fresh.insert(m);
    // Set for known modules too, since the node behind a module id can differ from one pass to the
    // next.
    m->setPhysicalId(physical_id);
    return made;
}

Boolean StartdLinuxMcmManager::evaluate() {
    static const char *const fn = "Boolean StartdLinuxMcmManager::evaluate()";
    _fresh.clear();
    const std::string dir = path_of(kNodeDir);
    std::vector<std::string> names;
    int err = 0;
    if (!list_dir(dir, names, err))
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), err);
    // Module ids count the nodes in directory order, without gaps, while the node's own number is
    // kept as the physical id. If node0 and node8 are listed in that order, they become modules 0
    // and 1 with physical ids 0 and 8.
    int index = 0;
    for (const std::string &name : names) {
        const int number = number_after(name, "node");
        if (number < 0) continue;
        addMCM(number, index++);
    }
    Boolean changed = 0;
    for (auto it = _mcms.begin(); it != _mcms.end();) {
        if (_fresh.count(*it) != 0) {
            StartdLinuxMcm *m = dynamic_cast<StartdLinuxMcm *>(*it);
            if (m != nullptr && m->evaluate()) changed = 1;
            ++it;
        } else {
            // The node was not found in this pass. The manager owns the module, and its removal
            // counts as a change.
            delete *it;
            it = _mcms.erase(it);
            changed = 1;
        }
    }
    return changed;
}

Boolean StartdLinuxMcm::evaluate() {
    static const char *const fn = "Boolean StartdLinuxMcm::evaluate()";
    CpuManager *cm = owner() != nullptr ? owner()->cpuManager() : nullptr;
    BitArray set(0);
    // A copy of the available set, from which the loop takes the CPUs of a node without memory; it
    // is written back only in that case.
    BitArray avail = cm != nullptr ? cm->availCpusBArray() : BitArray(0);
    char buf[64];
    snprintf(buf, sizeof buf, "node%d/", getPhysicalId());
    const std::string dir = path_of(kNodeDir) + buf;
    // Each evaluation (every report) reads the same directory: named once
    // in the default log, then under D_STARTD.
    dprintfx(_dir_named ? D_STARTD : D_ALWAYS, "The MCM dir name %s.\n", dir.c_str());
    _dir_named = 1;
    std::vector<std::string> names;
    int err = 0;
    // Only tested for being above 0. It stays 0 when meminfo cannot be opened or has no MemTotal
    // line, and the node then counts as one without memory.
    long long memory = 0;
    if (!list_dir(dir, names, err)) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), err);
    } else {
        const std::string meminfo = dir + "meminfo";
        FILE *f = fopen(meminfo.c_str(), "r");
        if (f == nullptr) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, meminfo.c_str(), errno);
        } else {
            char line[512];
            while (fgets(line, sizeof line, f) != nullptr) {
                const char *p = strstr(line, "MemTotal");
                if (p == nullptr) continue;
                // Steps over "MemTotal:", nine characters, but not past the end of a shorter line.
                // The search starts at that word, so in "Node 0 MemTotal: 1024 kB" the node number
                // is passed over and 1024 is read.
                p += std::min<size_t>(9, strlen(p));
                while (*p && !isdigit((unsigned char)*p)) ++p;
                memory = atoll(p);
                break;
            }
            fclose(f);
        }
    }
    const SmtStateType smt = owner_smt(owner());
    for (const std::string &name : names) {
        if (number_after(name, "cpu") < 0) continue;
        int from_name = 0;
        const int id = cpu_id(fn, dir, name, smt, &from_name);
        const int online = id >= 0 ? online_state(fn, dir + name) : -1;
        if (id >= 0 && online == 1) {
            // The memory size must be known by now, as it decides whether an online CPU joins this
            // module or leaves the available set.
            if (memory > 0)
                set += id;
            else
                avail -= id;
        } else if (id < 0) {
            cannot_open("%s:Cannot open file %s. errno=%d.\n", fn, dir + name + "/online", ENOENT);
        }
    }
    dprintfx(D_STARTD, "AFNT : mcm %d cpus %s\n", mcmId(), set.to_string().chars());
    if (memory <= 0) {
        // A node without memory: its CPUs are no longer available.
        if (cm != nullptr) cm->availCpusBArray(avail);
        return 0;
    }
    // The available set can be smaller than the node's online CPUs, through the configured count
    // or an earlier node without memory.
    if (cm != nullptr) set &= cm->availCpusBArray();
    if (set == cpuBArray()) return 0;
    cpuBArray() = set;
    return 1;
}

// ---- the module of a network device -----------------------------------------------------

int StartdLinuxMcmManager::getDeviceMcmId(const char *interface) const {
    static const char *const fn = "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";
    // The name becomes a single component of the path below, so an empty name, one with a slash,
    // "." and ".." give -1 without a file being opened.
    if (interface == nullptr || *interface == '\0' || strchr(interface, '/') != nullptr ||
        !strcmp(interface, "..") || !strcmp(interface, "."))
        return -1;
    const std::string devspec = path_of("/sys/class/net/") + interface + "/device/devspec";
    FILE *f = fopen(devspec.c_str(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        return -1;
    }
    std::vector<char> line(4097, '\0');
    const bool got = fgets(line.data(), (int)line.size(), f) != nullptr;
    // Saved before fclose, which may change errno.
    const int err = errno;
    fclose(f);
    if (!got) {
        dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, devspec.c_str(), err);
        return -1;
    }
    std::string spec;
    // Drops white space such as the newline that ends the line, since the text becomes part of a
    // file name.
    for (char *c = line.data(); *c; ++c)
        if (!isspace((unsigned char)*c)) spec += *c;
    // The device path stays inside the device tree.
    if (spec.find("..") != std::string::npos) return -1;
    const std::string assoc = path_of("/proc/device-tree/") + spec + "/norrex,associativity";
    const int fd = open(assoc.c_str(), O_RDONLY);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, assoc.c_str(), errno);
        return -1;
    }
    int32_t cells[16] = {0};
    const ssize_t r = read(fd, cells, sizeof cells);
    const int rerr = errno;
    close(fd);
    if (r < (ssize_t)sizeof(int32_t)) {
        dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, assoc.c_str(), rerr);
        return -1;
    }
    // Counts whole cells only: a read of 20 bytes gives 5, and a trailing part of a cell is
    // ignored.
    const int have = (int)(r / (ssize_t)sizeof(int32_t));
    const int count = cells[0];
    // Bounded by the count the file states and by the cells really read, so a large count does not
    // run past the buffer.
    for (int i = 0; i < count && i < have; ++i)
        dprintfx(D_STARTD, "The associativity_vector[%d] is %d.\n", i, cells[i]);
    // Cell 0 is the count and the values follow it; the third value is the module id. Cells 4, 0,
    // 0, 2, 5 give 2. A count below 3 or fewer than four cells read ends in -1.
    if (count > 2 && have > 3) return cells[3];
    dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", assoc.c_str());
    return -1;
}
