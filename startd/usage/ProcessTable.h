// The process table: one snapshot of every process under /proc (pid,
// parent, state and CPU counters), the walk over a starter's process tree
// that sums the usage of the starter and of everything it started, and the
// lookup of a process's direct children.
//
// A step's usage has two parts: the starter's own ("starter usage") and
// that of everything the starter started ("job usage": every live
// descendant with the children it has reaped, plus the children the starter
// reaped itself).
//
// The table is not thread-safe by itself: every user takes `lock` for
// writing around a whole walk-use-free sequence or a child lookup.
#ifndef STARTD_USAGE_PROCESSTABLE_H
#define STARTD_USAGE_PROCESSTABLE_H

#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Semaphore.h"

class Rusage;

struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

// The 64-bit form of the system's resource-usage record.
struct rusage64 {
    timeval64 ru_utime;
    timeval64 ru_stime;
    int64_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock,
        ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};

// Adds a sample into a total (times with their carry, the counters summed):
// 0, or -4 for a missing or invalid sample (a negative time, or
// microseconds past one second), which is left out.
int update_rusage(Rusage &total, const rusage64 *sample);

// One process as its stat file shows it.
struct _ProcInfo {
    int pid;
    int ppid;
    char state;
    uint64_t flags;
    int64_t utime, stime;
    int64_t cutime, cstime;
    uint64_t minflt;
    uint64_t majflt;
    uint64_t nswap;
    uint64_t starttime;  // clock ticks since boot
    char comm[17];
};

class ProcessTableEntry {
  public:
    ProcessTableEntry();
    ~ProcessTableEntry();
    // Zeroes the fields and frees the usage records.
    void clear();
    void free_node();
    int GetStatus(_ProcInfo *p);
    void GetProcName(_ProcInfo *p);
    void SetProcName();
    // Allocates and fills `usage` (the process's own) and `child_usage`
    // (its reaped children's) from the record.
    void get_usage();

    unsigned pid;
    unsigned ppid;
    // When the process started (clock ticks since boot): a pid seen again
    // later is the same process only while this still matches.
    unsigned long long start;
    char name[64];
    _ProcInfo *info;  // borrowed
    rusage64 *usage;
    rusage64 *child_usage;
};

class ProcessTable {
  public:
    enum { MAX_PROCS = 1024, GROWTH = 99, STAT_READ = 1023, MIN_ITEMS = 41 };

    // `proc_root` is the directory read as /proc (tests give another one).
    explicit ProcessTable(const char *proc_root = "/proc");
    ~ProcessTable();

    // A fresh snapshot into the entries: 1, or 0 when /proc (or one of its
    // stat files) could not be read.
    int walk_tree();
    int GetProcInfo();
    // Parses one stat line (see ProcessTable.cpp for the items).
    static void setFieldsFromStat(_ProcInfo &p, const char *line);
    // The direct children of `pid` in the last walk, at most `max` into
    // `out`: their number, or 0 when there are more (or the table is not
    // ready).
    int get_child_pids(int pid, int max, int *out);
    // The usage of one starter (its own into `starter_usage`) and of its
    // tree (into `job_usage`).
    void collect_job_usage(ProcessTableEntry *starter, Rusage *starter_usage, Rusage *job_usage);
    // Adds every live descendant of the starter (own and reaped children's
    // usage) to `job_usage`, breadth-first.
    void scan_tree(int starter_pid, Rusage *job_usage);
    // Frees the usage records of the last walk (the entries stay).
    void freeNodes();

    // The entries of the last walk.
    ProcessTableEntry *begin() { return walk_begin; }
    ProcessTableEntry *end() { return walk_end; }
    int numProcs() const { return NumProcs; }
    int tableSize() const { return table_size; }
    int infoSize() const { return info_size; }
    int ready() const { return _ready; }

    Semaphore lock;

  private:
    int Initialize();

    string _root;
    int table_size;
    ProcessTableEntry *entries;
    ProcessTableEntry *walk_begin;
    ProcessTableEntry *walk_end;
    int NumProcs;
    int info_size;
    _ProcInfo *proc_info;
    int _ready;
};

// The system's clock ticks per second.
long cv_clk_tck();
#define CV_CLK_TCK cv_clk_tck()

#endif
