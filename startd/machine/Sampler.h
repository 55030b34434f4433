// Sampling of the execution machine: memory, swap and paging from /proc,
// the load average, free file-system blocks, terminal and user idle times.
//
// The memory and paging figures come from two sample records used in turn
// as "current" and "previous" (module data, guarded by the local machine's
// lock: only StartdMachine's reset, evaluateLoad and memoryRealVirtual call
// read_proc_fs). /proc is read at most once per half second.
//
// Tests point the readers at a fixture tree: with a root set, "/proc/stat",
// "/proc/meminfo", "/proc/loadavg", "/dev/<tty>" and "/var/run/utmp" are
// read below it; and they may replace the clock.
#ifndef STARTD_MACHINE_SAMPLER_H
#define STARTD_MACHINE_SAMPLER_H

#include <sys/time.h>

#include <cstdint>

namespace startd_sampler {

// The fixture root ("" or null: the real files).
void set_root(const char *root);
// The path of a system file under the root.
const char *path(const char *file, char *buf, int len);
// The clock used for sample times and idle times (null: gettimeofday).
void set_clock(void (*clock)(struct timeval *));
void now(struct timeval *tv);
int now_seconds();
// Forgets both sample records and the paging first-call flags (tests and a
// fresh start).
void reset_samples();

}  // namespace startd_sampler

int read_proc_fs();
int64_t calc_total_regular_real_mem();
int64_t calc_total_nonpinned_real_mem();
int64_t calc_total_config_real_mem();
int64_t calc_free_real_mem();
int64_t calc_free_virt_mem();
uint64_t calc_pages_paged_in();
uint64_t calc_pages_paged_out();
int64_t calc_pages_freed();
int64_t calc_pages_scanned();
int64_t calc_large_page_size();
int64_t calc_large_page_count();
int64_t calc_large_page_free();
int64_t calc_total_large_page_real_mem();
// 32-bit unsigned difference a - b (a counter that wrapped still counts).
unsigned udiffx(int a, int b);
// Free blocks of the file system that holds path; 50000 when unknown.
int64_t free_fs_blocks(const char *path);
// The one-minute load average, -1.0 when /proc/loadavg cannot be read.
double get_linux_load_avg();
double calc_load_avg();

#endif
