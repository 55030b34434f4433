// Exclusive CPUs for job steps: when the machine's CPU affinity setting is
// "LOGICAL" or "PHYSICAL", every step reserves one unit when it is
// accepted, its starter is bound to the first free unit when it starts
// (sched_setaffinity; the step's processes inherit the binding) and the
// unit is freed when the step leaves or its starter ends.
//
// Units: one per logical CPU ("LOGICAL") or one per processor package
// ("PHYSICAL", packages found by running CPUID on each CPU in turn). The
// table covers the CPUs of the daemon's own allowed mask as it was when the
// table was built (offline or disallowed CPUs are not units).
//
// Counts: `available_count` counts reservations (-1: affinity off or the
// table could not be built), `cpu_count` the table's entries. Both change
// only under `affinity_lock` (traced as "cpu affinity table"); a negative
// count is never raised. An entry is taken while its pid is not 0.
//
// Each reservation is kept by step id until it is given back: by
// releaseCpu while the step is not bound, by a failed setAffinity, or by
// clearAffinity of its process. So a reservation is counted back exactly
// once, whichever of the paths of a step's end runs first, and a second
// reservation of the same step takes nothing more.
#ifndef STARTD_MACHINE_CPUAFFINITY_H
#define STARTD_MACHINE_CPUAFFINITY_H

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Semaphore.h"

class StartdLinuxCpuAffinity {
  public:
    struct _cpu_map {
        int lcpu;  // the logical CPU (PHYSICAL: the package's first)
        int pcpu;  // its package (negative: unknown)
        int pid;   // the bound process, 0 when free
        cpu_set_t mask;
    };

    // Seams for the system: the processor identification instruction and
    // the two affinity calls (tests install a machine of their own).
    static void (*cpuid)(int32_t leaf, int32_t *eax, int32_t *ebx);
    static int (*getAffinityCall)(pid_t pid, cpu_set_t *mask);
    static int (*setAffinityCall)(pid_t pid, const cpu_set_t *mask);

    StartdLinuxCpuAffinity();
    ~StartdLinuxCpuAffinity();
    StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity &) = delete;
    StartdLinuxCpuAffinity &operator=(const StartdLinuxCpuAffinity &) = delete;

    // The machine's setting ("PHYSICAL", "LOGICAL" or anything else).
    void setMode(const string &mode);
    string mode();
    // The setting switches affinity on.
    static int modeOn(const string &mode);

    void initialize();
    int initAffinityTable();
    int reserveCpu(const char *step_id);
    int recoverCpu(const char *step_id, pid_t pid);
    // 0 bound, -1 not bound (reservation given back), -2 no table.
    int setAffinity(const char *step_id, pid_t pid);
    int clearAffinity(const char *step_id, pid_t pid);
    int releaseCpu(const char *step_id);
    cpu_set_t findNextAvailableCpu(pid_t pid);
    cpu_set_t getAffinity(const char *step_id, pid_t pid);
    int getAPIC(int32_t *logical_count);
    int discoverPhysicalCpu();
    void showAffinityTable(const char *title);
    // One "1" or "0" per CPU from the highest CPU of the table (at least
    // bit cpu_count) down to bit 0; empty while cpu_count is negative.
    string printCpuMask(cpu_set_t mask);

    int cpuCount() const { return cpu_count; }
    int availableCount() const { return available_count; }
    // Whether the step holds a reservation.
    int holds(const char *step_id);
    // A copy of the table (under the read lock).
    std::vector<_cpu_map> entries();

  private:
    void writeLock(const char *fn);
    void readLock(const char *fn);
    void unlock(const char *fn);

    Semaphore affinity_lock;
    int cpu_count;
    int available_count;
    std::vector<_cpu_map> table;
    std::map<std::string, pid_t> holders;  // step id -> bound pid (0: reserved only)
    int top_cpu;                           // the highest CPU of the table (for the mask text)
    Semaphore mode_lock;
    string _mode;
};

#endif
