// Exclusive CPUs for job steps (see CpuAffinity.h).
#include "startd/machine/CpuAffinity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "startd/machine/lx_cpuid_fn.h"

namespace {

// Supplies the mask size the system call expects, so the getAffinityCall seam needs only a pid and
// a mask; pid 0 means the calling thread.
int sys_get(pid_t pid, cpu_set_t *mask) { return sched_getaffinity(pid, sizeof(cpu_set_t), mask); }
int sys_set(pid_t pid, const cpu_set_t *mask) { return sched_setaffinity(pid, sizeof(cpu_set_t), mask); }

cpu_set_t single(int cpu) {
    cpu_set_t m;
    CPU_ZERO(&m);
    CPU_SET(cpu, &m);
    return m;
}

const int kMaxCpus = CPU_SETSIZE;  // 1024, the size of the mask

}  // namespace

void (*StartdLinuxCpuAffinity::cpuid)(int32_t, int32_t *, int32_t *) = GETCPUID;
int (*StartdLinuxCpuAffinity::getAffinityCall)(pid_t, cpu_set_t *) = sys_get;
int (*StartdLinuxCpuAffinity::setAffinityCall)(pid_t, const cpu_set_t *) = sys_set;

// Both counts start at -1, meaning no table yet. That negative available_count is what makes the
// first reserveCpu build the table.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity()
    : affinity_lock(1, 0), cpu_count(-1), available_count(-1), top_cpu(-1), mode_lock(1, 0) {}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() {}

// Only stores the text. The table is not rebuilt here: reserveCpu reads the setting through
// initialize, and only while available_count is negative.
void StartdLinuxCpuAffinity::setMode(const string &mode) {
    mode_lock.p();
    _mode = mode;
    mode_lock.v();
}

// The copy is made under the read lock, so the caller can compare it after the lock is gone.
// initialize runs this with affinity_lock held, so the order is affinity_lock first, then
// mode_lock.
string StartdLinuxCpuAffinity::mode() {
    mode_lock.pr();
    string m = _mode;
    mode_lock.v();
    return m;
}

int StartdLinuxCpuAffinity::modeOn(const string &mode) { return mode == "PHYSICAL" || mode == "LOGICAL"; }

// The value is traced before and after the wait, so a first line without its second shows which
// function is blocked.
void StartdLinuxCpuAffinity::writeLock(const char *fn) {
    dprintfx(D_LOCKING, "%s: Attempting to lock cpu affinity table for write, value = %d\n", fn,
             affinity_lock.value());
    affinity_lock.p();
    dprintfx(D_LOCKING, "%s: Got cpu affinity table write lock, value = %d\n", fn, affinity_lock.value());
}

void StartdLinuxCpuAffinity::readLock(const char *fn) {
    dprintfx(D_LOCKING, "%s: Attempting to lock cpu affinity  table for read, value = %d\n", fn,
             affinity_lock.value());
    affinity_lock.pr();
    dprintfx(D_LOCKING, "%s: Got cpu affinity table read lock, value = %d\n", fn, affinity_lock.value());
}

// Ends a hold of either kind, since v() follows both p() and pr().
void StartdLinuxCpuAffinity::unlock(const char *fn) {
    dprintfx(D_LOCKING, "%s: Releasing lock on cpu affinity table, value = %d\n", fn, affinity_lock.value());
    affinity_lock.v();
}

// ---- the table --------------------------------------------------------------------

void StartdLinuxCpuAffinity::initialize() {
    static const char *const fn = "void StartdLinuxCpuAffinity::initialize()";
    // A provisional count: printCpuMask returns an empty string while cpu_count is negative, and
    // the traces written during the table build need it. The next line replaces it with the number
    // of entries, or -1.
    cpu_count = (int)sysconf(_SC_NPROCESSORS_ONLN);
    cpu_count = initAffinityTable();
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG, "%s: Total Cpu Count is %d.\n", fn, cpu_count);
    // With the setting off the table may exist, yet available_count stays -1. reserveCpu then
    // grants nothing and setAffinity returns -2.
    available_count = modeOn(mode()) && cpu_count > 0 ? cpu_count : -1;
    dprintfx(D_LXCPUAFNT, "%s: Available Cpu Count is %d.\n", fn, available_count);
}

// Pins the calling thread to each allowed CPU in turn, because CPUID describes the CPU it runs on.
// Returns the number of units, or -1 with the table left empty. The caller must hold the write
// lock; reserveCpu does.
int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char *const fn = "int StartdLinuxCpuAffinity::initAffinityTable()";
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // The saved mask is both the list of CPUs to visit and what the thread gets back afterwards.
    if (getAffinityCall(0, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
        exit(-1);
    }
    table.clear();
    top_cpu = -1;
    std::vector<_cpu_map> logical;
    // The CPUs the daemon may run on, not 0 .. n - 1: a CPU that is offline
    // or outside the daemon's mask cannot be bound to.
    for (int i = 0; i < kMaxCpus; ++i) {
        if (!CPU_ISSET(i, &saved)) continue;
        cpu_set_t one = single(i);
        if (setAffinityCall(0, &one) != 0) {
            dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
            // Without this the thread would stay pinned to the last CPU it reached.
            setAffinityCall(0, &saved);
            return -1;
        }
        _cpu_map e;
        e.lcpu = i;
        e.pcpu = discoverPhysicalCpu();
        e.pid = 0;
        e.mask = one;
        logical.push_back(e);
        // Raised before the trace below, so the printed mask is wide enough to show this CPU's
        // bit. The loop goes upwards, so the last value is the highest CPU.
        top_cpu = i;
        dprintfx(D_LXCPUAFNT | D_FULLDEBUG,
                 "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n", fn,
                 e.lcpu, e.pcpu, e.pid, printCpuMask(e.mask).chars());
    }
    if (setAffinityCall(0, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
        return -1;
    }
    // Every setting other than PHYSICAL keeps one entry per CPU. An unknown package (-1) does no
    // harm there, since pcpu is not used for grouping.
    if (mode() != "PHYSICAL") {
        table.swap(logical);
        return (int)table.size();
    }
    std::vector<_cpu_map> packages;
    for (const _cpu_map &e : logical) {
        // One CPU without a known package makes the grouping unreliable, so the whole table is
        // given up instead of only that CPU.
        if (e.pcpu < 0) {
            cpu_count = -1;
            available_count = -1;
            return -1;
        }
        _cpu_map *found = nullptr;
        for (_cpu_map &p : packages)
            if (p.pcpu == e.pcpu) found = &p;
        if (found != nullptr) {
            // The package's entry gains this CPU's bit. With CPUs 0 to 3 in packages 0, 0, 1, 1
            // the result is two units: lcpu 0 with mask {0,1} and lcpu 2 with mask {2,3}.
            CPU_SET(e.lcpu, &found->mask);
        } else {
            _cpu_map copy = e;
            copy.pid = 0;
            packages.push_back(copy);
        }
    }
    table.swap(packages);
    return (int)table.size();
}

// Reads the current CPU's initial APIC id (EBX bits 24-31 of leaf 1) and its logical CPU count
// (bits 16-23). The caller must already be pinned. An unsupported vendor gives -1 and a count of
// 0.
int StartdLinuxCpuAffinity::getAPIC(int32_t *logical_count) {
    static const char *const fn = "int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
    int32_t eax = 0, ebx = 0;
    cpuid(0, &eax, &ebx);
    if ((uint32_t)ebx == 0x68747541u) {
        dprintfx(D_LXCPUAFNT | D_FULLDEBUG,
                 "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
    } else if ((uint32_t)ebx == 0x756e6547u) {
        dprintfx(D_LXCPUAFNT | D_FULLDEBUG,
                 "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n",
                 fn, ebx, eax);
        if (logical_count != nullptr) *logical_count = 0;
        return -1;
    }
    cpuid(1, &eax, &ebx);
    const int32_t count = ((uint32_t)ebx >> 16) & 0xff;
    const int32_t apic = ((uint32_t)ebx >> 24) & 0xff;
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, count, apic);
    if (logical_count != nullptr) *logical_count = count;
    return apic;
}

// Splits the APIC id into package (high bits) and CPU within it (low bits). The shift is the
// smallest whose power of two reaches the count: for 6 it is 3, the mask 0xf8, and APIC id 0x0b
// gives package 1, CPU 3. A count of 0 or 1 leaves the shift at 0, so the id itself is the
// package.
int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    static const char *const fn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    int32_t count = 0;
    const int apic = getAPIC(&count);
    unsigned mask = 0xff;
    int shift = 0;
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
             fn, count, apic, mask, shift);
    while (count > 1 && (1 << shift) < count) ++shift;
    mask = (0xffu << shift) & 0xffu;
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
             fn, count, apic, mask, shift);
    const int package = apic < 0 ? -1 : apic >> shift;
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn,
             apic < 0 ? apic : (int)(apic & ~mask & 0xff), package);
    return package;
}

// ---- reservations and bindings ----------------------------------------------------

int StartdLinuxCpuAffinity::reserveCpu(const char *step_id) {
    static const char *const fn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    int built = 0;
    writeLock(fn);
    if (available_count < 0) {
        initialize();
        built = 1;
    }
    int rc = -1;
    // A repeated request takes no second unit and succeeds even when the count is 0.
    if (available_count >= 0 && holders.count(step_id) != 0) {
        rc = available_count;
    } else if (available_count > 0) {
        holders[step_id] = 0;
        // Returns what is left after this step. With two units the first step gets 1, the second 0
        // and a third step -1, so 0 is a success.
        rc = --available_count;
        dprintfx(D_LXCPUAFNT, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n",
                 fn, step_id, rc);
    }
    unlock(fn);
    // Shown only after unlock, because showAffinityTable takes the lock itself.
    if (built) showAffinityTable(fn);
    return rc;
}

// An unknown or bound step changes nothing; the current count is returned in every case.
int StartdLinuxCpuAffinity::releaseCpu(const char *step_id) {
    static const char *const fn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    writeLock(fn);
    auto h = holders.find(step_id);
    // A bound reservation goes back with its process (clearAffinity).
    if (h != holders.end() && h->second == 0) {
        holders.erase(h);
        if (available_count >= 0) ++available_count;
    }
    const int rc = available_count;
    dprintfx(D_LXCPUAFNT,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n", fn,
             step_id, rc);
    unlock(fn);
    return rc;
}

// Marks the first free entry with the pid and returns its mask, or an empty mask when all are
// taken. Search and marking must be one step, so the caller holds the write lock.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(pid_t pid) {
    cpu_set_t none;
    CPU_ZERO(&none);
    for (_cpu_map &e : table)
        if (e.pid == 0) {
            e.pid = pid;
            return e.mask;
        }
    return none;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char *step_id, pid_t pid) {
    static const char *const fn = "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)";
    cpu_set_t m;
    CPU_ZERO(&m);
    if (getAffinityCall(pid, &m) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", fn, errno,
                 step_id, (int)pid);
        // A failed read yields an empty mask, which equals no table entry; recoverCpu then matches
        // nothing.
        CPU_ZERO(&m);
    }
    return m;
}

int StartdLinuxCpuAffinity::setAffinity(const char *step_id, pid_t pid) {
    static const char *const fn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
    if (available_count < 0) {
        // No table: nothing was reserved, so nothing is given back.
        dprintfx(D_LXCPUAFNT,
                 "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
                 fn, step_id, (int)pid, available_count);
        return -2;
    }
    if (!modeOn(mode())) return -1;
    writeLock(fn);
    cpu_set_t mask = findNextAvailableCpu(pid);
    dprintfx(D_LXCPUAFNT | D_FULLDEBUG, "%s: Setting affinity using the mask %s\n", fn,
             printCpuMask(mask).chars());
    const int empty = CPU_COUNT(&mask) == 0;
    if (empty || setAffinityCall(pid, &mask) != 0) {
        // An empty mask never reaches the system call, so errno would be stale and EINVAL stands
        // in. Otherwise errno is saved before later calls can change it.
        const int err = empty ? EINVAL : errno;
        dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", fn, err, step_id, (int)pid);
        // The chosen entry is freed again and the reservation given back
        // once.
        if (!empty)
            for (_cpu_map &e : table)
                if (e.pid == pid && CPU_EQUAL(&e.mask, &mask)) {
                    e.pid = 0;
                    break;
                }
        auto h = holders.find(step_id);
        if (h != holders.end()) {
            // With the holder gone, a later releaseCpu for this step finds nothing and cannot
            // raise the count again.
            holders.erase(h);
            ++available_count;
        }
        unlock(fn);
        return -1;
    }
    // Turns the reservation (0) into a binding. From here releaseCpu leaves it alone and
    // clearAffinity gives it back.
    holders[step_id] = pid;
    unlock(fn);
    cpu_set_t now = getAffinity(step_id, pid);
    dprintfx(D_LXCPUAFNT, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, step_id, (int)pid,
             printCpuMask(now).chars());
    showAffinityTable(fn);
    return 0;
}

int StartdLinuxCpuAffinity::clearAffinity(const char *step_id, pid_t pid) {
    static const char *const fn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
    int found = 0;
    writeLock(fn);
    // Free entries carry pid 0, so a pid of 0 would match one of them.
    if (pid > 0)
        for (_cpu_map &e : table)
            if (e.pid == pid) {
                e.pid = 0;
                found = 1;
                // The holder is found by pid; step_id serves only the trace. Leaving the loop
                // right after the erase matters, as the iterator is no longer valid.
                for (auto h = holders.begin(); h != holders.end(); ++h)
                    if (h->second == pid) {
                        holders.erase(h);
                        if (available_count >= 0) ++available_count;
                        break;
                    }
                dprintfx(D_LXCPUAFNT, "%s: CPU affinity cleared for %s, pid %d\n", fn, step_id, (int)pid);
                break;
            }
    const int rc = available_count;
    unlock(fn);
    if (!found) return -1;
    showAffinityTable(fn);
    return rc;
}

// Takes up a process that is already bound: its current mask must equal a unit's mask exactly, so
// under PHYSICAL it must cover the package's whole set. An entry that already has a pid is left as
// it is.
int StartdLinuxCpuAffinity::recoverCpu(const char *step_id, pid_t pid) {
    static const char *const fn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
    cpu_set_t now = getAffinity(step_id, pid);
    writeLock(fn);
    for (_cpu_map &e : table)
        if (CPU_EQUAL(&e.mask, &now)) {
            if (e.pid == 0) {
                e.pid = pid;
                holders[step_id] = pid;
            }
            break;
        }
    const int rc = available_count;
    unlock(fn);
    showAffinityTable(fn);
    return rc;
}

// ---- display ------------------------------------------------------------------------

string StartdLinuxCpuAffinity::printCpuMask(cpu_set_t mask) {
    string s;
    if (cpu_count < 0) return s;
    // Under PHYSICAL cpu_count is the number of packages, so top_cpu keeps the text wide enough.
    // With cpu_count 4 and top_cpu 3, top is 4 and CPU 3 alone prints as 01000.
    const int top = top_cpu > cpu_count ? top_cpu : cpu_count;
    std::string bits;
    bits.reserve((size_t)top + 1);
    for (int i = top; i >= 0; --i) bits += (i < kMaxCpus && CPU_ISSET(i, &mask)) ? '1' : '0';
    s = bits.c_str();
    return s;
}

// Gives 1 for a step that is reserved or bound, otherwise 0.
int StartdLinuxCpuAffinity::holds(const char *step_id) {
    readLock("StartdLinuxCpuAffinity::holds");
    const int n = (int)holders.count(step_id);
    unlock("StartdLinuxCpuAffinity::holds");
    return n;
}

std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::entries() {
    readLock("StartdLinuxCpuAffinity::entries");
    std::vector<_cpu_map> copy = table;
    unlock("StartdLinuxCpuAffinity::entries");
    return copy;
}

// Must not be called with the write lock held, because it takes the read lock for the rows.
void StartdLinuxCpuAffinity::showAffinityTable(const char *title) {
    static const char *const fn = "void StartdLinuxCpuAffinity::showAffinityTable(char*)";
    dprintfx(D_LXCPUAFNT, "%s: Current Linux Cpu Affinity Table:\n", title);
    dprintfx(D_LXCPUAFNT | D_NOHEADER, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_LXCPUAFNT | D_NOHEADER, "======    ======    ======    ======\n");
    readLock(fn);
    for (const _cpu_map &e : table)
        dprintfx(D_LXCPUAFNT | D_NOHEADER, "%6d    %6d    %6d    %s\n", e.lcpu, e.pcpu, e.pid,
                 printCpuMask(e.mask).chars());
    unlock(fn);
}
