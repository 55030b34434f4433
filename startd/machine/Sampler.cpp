// Sampling of the execution machine (see Sampler.h).
#include "startd/machine/Sampler.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cvapi/base/dprintf.h"

namespace {

// Reads memory, swap and paging counters from /proc into two alternating records and derives the
// machine's figures from them. read_proc_fs flips the records and fills the new current one; the
// calc functions then read that record, and the paging rates compare it with the previous one. A
// caller therefore runs read_proc_fs before the calc functions. The load average and the free
// file-system blocks are read directly at each call and do not use the records.
struct Sample {
    int64_t total_real;  // kB
    int64_t free_real;
    int64_t total_swap;
    int64_t free_swap;
    int pages_in;  // counters as the kernel has them (32 bits)
    int pages_out;
    int sec;
    int usec;
    int valid;  // -1 while being filled, 0 when complete
};

Sample g_samples[2];
int g_current = 0;
// The first rate call after a start or a reset has no earlier sample to compare with, so it
// returns 0. Each direction has its own flag because the two are asked for separately.
int g_in_first = 1;
int g_out_first = 1;
std::string g_root;
void (*g_clock)(struct timeval *) = nullptr;

Sample &cur() { return g_samples[g_current]; }
Sample &prev() { return g_samples[1 - g_current]; }

uint64_t paging_rate(int first_flag_in, const char *fn, int Sample::*counter) {
    (void)first_flag_in;
    if (cur().valid == -1 || prev().valid == -1) return 0;
    const int secs = cur().sec - prev().sec;
    if (fn != nullptr) dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", fn, secs);
    // An all-ones result means that no rate can be given because the clock went back or stood
    // still. The callers leave it out of the log, and sample_memory stores it as -1.
    if (secs < 0) return (uint64_t)-1;
    const unsigned diff = udiffx(cur().*counter, prev().*counter);
    if (secs >= 1000) return diff / (unsigned)secs;
    // With samples at 10.75 s and 12.25 s, secs is 2 and elapsed is 2000000 + 250000 - 750000 =
    // 1500000 microseconds, so 300 pages give 200 per second.
    const double elapsed = (double)secs * 1000000.0 + cur().usec - prev().usec;
    if (elapsed < 0.000001) return (uint64_t)-1;
    return (uint64_t)(unsigned)((double)diff * 1000000.0 / elapsed);
}

}  // namespace

namespace startd_sampler {

void set_root(const char *root) { g_root = root != nullptr ? root : ""; }

// Writes into the caller's buffer, cutting the path at len, and returns that buffer so the call
// can stand inside fopen.
const char *path(const char *file, char *buf, int len) {
    snprintf(buf, (size_t)len, "%s%s", g_root.c_str(), file);
    return buf;
}

void set_clock(void (*clock)(struct timeval *)) { g_clock = clock; }

void now(struct timeval *tv) {
    if (g_clock != nullptr)
        g_clock(tv);
    else
        gettimeofday(tv, nullptr);
}

int now_seconds() {
    struct timeval tv;
    now(&tv);
    return (int)tv.tv_sec;
}

void reset_samples() {
    memset(g_samples, 0, sizeof g_samples);
    g_current = 0;
    g_in_first = 1;
    g_out_first = 1;
}

}  // namespace startd_sampler

int read_proc_fs() {
    static const char *const fn = "int read_proc_fs()";
    struct timeval tv;
    startd_sampler::now(&tv);
    const long long elapsed =
        ((long long)tv.tv_sec - cur().sec) * 1000000LL + ((long long)tv.tv_usec - cur().usec);
    // A sample at 100.9 s asked for again at 101.2 s is 300000 microseconds old and is kept. A
    // negative age, after the clock was set back, leads to a new reading.
    if (elapsed >= 0 && elapsed < 500000) return 0;
    // The flip must come before cur() is bound to s, or the newest sample would be overwritten
    // instead of the older one.
    g_current = 1 - g_current;
    Sample &s = cur();
    s.sec = (int)tv.tv_sec;
    s.usec = (int)tv.tv_usec;
    // Marked incomplete until both files are read, so after an early return the memory and rate
    // functions give 0 instead of half-filled figures.
    s.valid = -1;

    char p[4096];
    FILE *f = fopen(startd_sampler::path("/proc/stat", p, sizeof p), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
        return -1;
    }
    char line[1024];
    for (int n = 0; n < 100 && fgets(line, sizeof line, f) != nullptr; n++) {
        if (strncmp(line, "swap", 4) != 0) continue;
        char name[1024];
        int in = 0, out = 0;
        if (sscanf(line, "%1023s %d %d", name, &in, &out) != 3) {
            fclose(f);
            return -1;
        }
        s.pages_in = in;
        s.pages_out = out;
        break;
    }
    fclose(f);

    f = fopen(startd_sampler::path("/proc/meminfo", p, sizeof p), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return -1;
    }
    static const char *const names[4] = {"MemTotal:", "MemFree:", "SwapTotal", "SwapFree:"};
    // Runs parallel to names: entry i receives the value found behind names[i], so the two lists
    // must keep the same order.
    int64_t *fields[4] = {&s.total_real, &s.free_real, &s.total_swap, &s.free_swap};
    while (fgets(line, sizeof line, f) != nullptr) {
        for (int i = 0; i < 4; i++) {
            if (strncmp(line, names[i], strlen(names[i])) != 0) continue;
            char name[1024];
            long long v = 0;
            if (sscanf(line, "%1023s %lld", name, &v) != 2) {
                fclose(f);
                return -1;
            }
            *fields[i] = v;
            break;
        }
    }
    s.valid = 0;
    fclose(f);
    dprintfx(D_FULLDEBUG,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, "
             "free_virt_mem: %lld KB\n",
             fn, (long long)s.total_real, (long long)s.free_real, (long long)s.total_swap,
             (long long)s.free_swap);
    return 0;
}

int64_t calc_total_regular_real_mem() {
    if (cur().valid == -1) return 0;
    return cur().total_real < 0 ? 0 : cur().total_real;
}

int64_t calc_total_nonpinned_real_mem() { return calc_total_regular_real_mem(); }

int64_t calc_total_config_real_mem() {
    if (cur().valid == -1) return 0;
    const int64_t kb = cur().total_real;
    // Kilobytes to megabytes, rounded to nearest: bit 512 is set exactly when the remainder is at
    // least half a megabyte, so 1535 gives 1 and 1536 gives 2.
    return kb / 1024 + ((kb & 512) ? 1 : 0);
}

int64_t calc_free_real_mem() {
    if (cur().valid == -1) return 0;
    return cur().free_real < 0 ? 0 : cur().free_real;
}

int64_t calc_free_virt_mem() {
    if (cur().valid == -1) return 0;
    return cur().free_swap < 0 ? 0 : cur().free_swap;
}

uint64_t calc_pages_paged_in() {
    if (g_in_first) {
        g_in_first = 0;
        return 0;
    }
    uint64_t rate = paging_rate(0, "uint64_t calc_pages_paged_in()", &Sample::pages_in);
    if (cur().valid != -1 && prev().valid != -1 && rate != (uint64_t)-1)
        dprintfx(D_FULLDEBUG, "virt_mem: Pages paged in from paging space per second = %u\n", (unsigned)rate);
    return rate;
}

uint64_t calc_pages_paged_out() {
    if (g_out_first) {
        g_out_first = 0;
        return 0;
    }
    uint64_t rate = paging_rate(0, nullptr, &Sample::pages_out);
    if (cur().valid != -1 && prev().valid != -1 && rate != (uint64_t)-1)
        dprintfx(D_FULLDEBUG, "virt_mem: Pages paged out to paging space per second = %u\n", (unsigned)rate);
    return rate;
}

// This and the large-page figures below are constant zeros, which the machine record stores like
// measured values.
int64_t calc_pages_freed() { return 0; }
int64_t calc_pages_scanned() { return 0; }
int64_t calc_large_page_size() { return 0; }
int64_t calc_large_page_count() { return 0; }
int64_t calc_large_page_free() { return 0; }
int64_t calc_total_large_page_real_mem() { return 0; }

// The operands are converted before subtracting because signed overflow is undefined. A counter
// going from -6 (4294967290 unsigned) to 4 gives 10.
unsigned udiffx(int a, int b) { return (unsigned)a - (unsigned)b; }

int64_t free_fs_blocks(const char *p) {
    struct statvfs st;
    if (p == nullptr || statvfs(p, &st) != 0) return 50000;
    return (int64_t)st.f_bavail;
}

double get_linux_load_avg() {
    char p[4096];
    FILE *f = fopen(startd_sampler::path("/proc/loadavg", p, sizeof p), "r");
    if (f == nullptr) return -1.0;
    float a = 0, b = 0, c = 0;
    const int n = fscanf(f, "%f %f %f", &a, &b, &c);
    fclose(f);
    // Fewer than three readable numbers count as a failure, although only the first one is used.
    return n == 3 ? (double)a : -1.0;
}

double calc_load_avg() { return get_linux_load_avg(); }
