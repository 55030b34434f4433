// The process table (see ProcessTable.h).
#include "startd/usage/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "startd/usage/CpuScale.h"

// Takes a snapshot of the processes under the proc root and sums CPU times and fault counts over a
// starter's tree. walk_tree has GetProcInfo parse the stat files into proc_info, then points one
// table entry at each record. collect_job_usage builds usage records from an entry, scales them
// and passes the starter's pid to scan_tree, which works down the parent links. Entries borrow
// their records from proc_info, so they are good only until the next walk refills or moves that
// array. The usage records belong to the entries and last until freeNodes, the next walk or the
// end of the table.
long cv_clk_tck() {
    static const long t = [] {
        const long v = sysconf(_SC_CLK_TCK);
        // sysconf returns -1 when it cannot tell; the fallback keeps the divisor in ticks above
        // zero.
        return v > 0 ? v : 100L;
    }();
    return t;
}

namespace {

// A tick count as seconds and microseconds.
timeval64 ticks(int64_t t) {
    const long T = CV_CLK_TCK;
    timeval64 v;
    v.tv_sec = t / T;
    // The remainder is turned into microseconds separately, so no fraction of a second is lost: at
    // 100 ticks a second, 12345 ticks give 123 s and 45 * 10000 = 450000 us.
    v.tv_usec = (t % T) * (1000000 / T);
    return v;
}

// Exactly 1000000 microseconds still passes, because add_time carries it into a whole second.
int valid_time(const timeval64 &t) { return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec <= 1000000; }

void add_time(int64_t &sec, int64_t &usec, const timeval64 &t) {
    sec += t.tv_sec;
    usec += t.tv_usec;
    // The carry keeps the total's microseconds below one second: 5 s 700000 us plus 2 s 600000 us
    // makes 7 s 1300000 us, stored as 8 s 300000 us.
    sec += usec / 1000000;
    usec %= 1000000;
}

const char *const kWalkTree = "int ProcessTable::walk_tree()";
const char *const kGetProcInfo = "int ProcessTable::GetProcInfo()";

// The process of /proc entry `name` is gone (it ended after the directory
// was read).
int gone(const string &root, const char *name) {
    struct stat st;
    const string dir = root + "/" + name;
    // Only these two errors mean the process has ended. Another failure, such as a denied access,
    // answers 0, so the caller treats it as a real read error.
    return stat(dir.chars(), &st) != 0 && (errno == ENOENT || errno == ESRCH);
}

}  // namespace

int update_rusage(Rusage &total, const rusage64 *s) {
    // Both times are checked before the first addition, so a sample with one bad time leaves the
    // total wholly unchanged, counters included.
    if (s == nullptr || !valid_time(s->ru_utime) || !valid_time(s->ru_stime)) return -4;
    add_time(total.utime_sec, total.utime_usec, s->ru_utime);
    add_time(total.stime_sec, total.stime_usec, s->ru_stime);
    total.maxrss += s->ru_maxrss;
    total.ixrss += s->ru_ixrss;
    total.idrss += s->ru_idrss;
    total.isrss += s->ru_isrss;
    total.minflt += s->ru_minflt;
    total.majflt += s->ru_majflt;
    total.nswap += s->ru_nswap;
    total.inblock += s->ru_inblock;
    total.oublock += s->ru_oublock;
    total.msgsnd += s->ru_msgsnd;
    total.msgrcv += s->ru_msgrcv;
    total.nsignals += s->ru_nsignals;
    total.nvcsw += s->ru_nvcsw;
    total.nivcsw += s->ru_nivcsw;
    return 0;
}

// ---- ProcessTableEntry ----------------------------------------------------------------

ProcessTableEntry::ProcessTableEntry()
    : pid(0), ppid(0), start(0), info(nullptr), usage(nullptr), child_usage(nullptr) {
    name[0] = '\0';
}

ProcessTableEntry::~ProcessTableEntry() { free_node(); }

void ProcessTableEntry::clear() {
    free_node();
    pid = ppid = 0;
    start = 0;
    name[0] = '\0';
    // Dropped, not freed: the record lies inside the table's proc_info array.
    info = nullptr;
}

void ProcessTableEntry::free_node() {
    free(usage);
    free(child_usage);
    // Both pointers are nulled so that a second call, or the destructor after freeNodes, frees
    // nothing twice.
    usage = child_usage = nullptr;
}

int ProcessTableEntry::GetStatus(_ProcInfo *p) {
    pid = (unsigned)p->pid;
    ppid = (unsigned)p->ppid;
    start = p->starttime;
    return 1;
}

void ProcessTableEntry::GetProcName(_ProcInfo *p) {
    // Must be set before SetProcName, which takes the name from it. A zombie gets a fixed name but
    // keeps its record, so get_usage still counts its times.
    info = p;
    if (p->state == 'Z')
        snprintf(name, sizeof name, "%s", "*zombie*");
    else
        SetProcName();
}

void ProcessTableEntry::SetProcName() {
    // An entry with no record gets an empty name; 16 is also the longest name setFieldsFromStat
    // stores.
    snprintf(name, sizeof name, "%.16s", info != nullptr ? info->comm : "");
}

void ProcessTableEntry::get_usage() {
    // The records are rebuilt from the raw tick counts on every call. Callers scale them in place,
    // so a second collection from the same walk starts unscaled again instead of applying the
    // factor twice.
    free_node();
    if (info == nullptr) return;
    // Zeroed memory matters: fields not filled below, such as ru_maxrss, stay 0 and add nothing to
    // a total.
    usage = static_cast<rusage64 *>(calloc(1, sizeof(rusage64)));
    child_usage = static_cast<rusage64 *>(calloc(1, sizeof(rusage64)));
    if (usage == nullptr || child_usage == nullptr) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to malloc %d bytes for rusage64 structure\n",
                 (int)sizeof(rusage64));
        // Either both records exist or neither does. Callers rely on this when they test only
        // `usage` and then use `child_usage` as well.
        free_node();
        return;
    }
    usage->ru_utime = ticks(info->utime);
    usage->ru_stime = ticks(info->stime);
    usage->ru_minflt = (int64_t)info->minflt;
    usage->ru_majflt = (int64_t)info->majflt;
    usage->ru_nswap = (int64_t)info->nswap;
    child_usage->ru_utime = ticks(info->cutime);
    child_usage->ru_stime = ticks(info->cstime);
}

// ---- ProcessTable ---------------------------------------------------------------------

ProcessTable::ProcessTable(const char *proc_root)
    : lock(1, 0),
      _root(proc_root),
      table_size(MAX_PROCS),
      entries(new ProcessTableEntry[MAX_PROCS]),
      walk_begin(nullptr),
      walk_end(nullptr),
      NumProcs(0),
      info_size(0),
      proc_info(nullptr),
      _ready(0) {
    // Called from the body because Initialize sets proc_info and info_size, which the initializer
    // list has just zeroed.
    _ready = Initialize();
    // An empty range, so lookups and freeNodes before the first walk loop over nothing.
    walk_begin = walk_end = entries;
}

ProcessTable::~ProcessTable() {
    // proc_info comes from calloc and the entries from new[], hence the two ways of release;
    // delete[] also runs the entry destructors, which free the usage records.
    free(proc_info);
    delete[] entries;
}

int ProcessTable::Initialize() {
    proc_info = static_cast<_ProcInfo *>(calloc(MAX_PROCS, sizeof(_ProcInfo)));
    // Failure leaves _ready at 0, and walk_tree then stops before GetProcInfo could write through
    // the null array.
    if (proc_info == nullptr) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to allocate %d entries for ProcInfo array\n", (int)MAX_PROCS);
        return 0;
    }
    info_size = MAX_PROCS;
    return 1;
}

// Items of a stat line, numbered from 0: 0 pid, 1 (comm), 2 state, 3 ppid,
// 8 flags, 9 minflt, 11 majflt, 13-16 utime stime cutime cstime, 35 nswap.
// The command name may hold blanks and parentheses: it runs from the first
// "(" to the last ")", and the items after it are counted from there, so
// no name can shift the figures.
void ProcessTable::setFieldsFromStat(_ProcInfo &p, const char *line) {
    // Every field starts at zero, so items absent from a short or malformed line read as 0. The
    // pid is taken before the name is looked for and survives a line without parentheses.
    memset(&p, 0, sizeof p);
    sscanf(line, "%d", &p.pid);
    const char *open = strchr(line, '(');
    const char *close = strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) return;
    // For "7 (a) b) S 1" the outermost parentheses give the name "a) b", and the parse goes on at
    // " S 1" with item 2.
    size_t n = (size_t)(close - open - 1);
    if (n > 16) n = 16;
    memcpy(p.comm, open + 1, n);
    p.comm[n] = '\0';
    const char *s = close + 1;
    // Each turn skips the blanks, reads the item if it is wanted, then moves past it to the next
    // blank; the counter thus stays in step with the line even for items nobody stores.
    for (int item = 2; item <= 35 && *s != '\0' && *s != '\n'; ++item) {
        while (*s == ' ') ++s;
        switch (item) {
            case 2:
                sscanf(s, "%c", &p.state);
                break;
            case 3:
                sscanf(s, "%d", &p.ppid);
                break;
            case 8:
                sscanf(s, "%llu", (unsigned long long *)&p.flags);
                break;
            case 9:
                sscanf(s, "%llu", (unsigned long long *)&p.minflt);
                break;
            case 11:
                sscanf(s, "%llu", (unsigned long long *)&p.majflt);
                break;
            case 13:
                sscanf(s, "%lld", (long long *)&p.utime);
                break;
            case 14:
                sscanf(s, "%lld", (long long *)&p.stime);
                break;
            case 15:
                sscanf(s, "%lld", (long long *)&p.cutime);
                break;
            case 16:
                sscanf(s, "%lld", (long long *)&p.cstime);
                break;
            case 21:
                sscanf(s, "%llu", (unsigned long long *)&p.starttime);
                break;
            case 35:
                sscanf(s, "%llu", (unsigned long long *)&p.nswap);
                break;
            default:
                break;
        }
        while (*s != ' ' && *s != '\0' && *s != '\n') ++s;
    }
}

int ProcessTable::GetProcInfo() {
    dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", kGetProcInfo);
    // Reset before the directory is opened, so a failed open leaves no count from an earlier walk.
    NumProcs = 0;
    DIR *dir = opendir(_root.chars());
    if (dir == nullptr) {
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Cannot open /proc directory.\n");
        dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kGetProcInfo);
        return 0;
    }
    int ok = 1;
    while (struct dirent *e = readdir(dir)) {
        const char *nm = e->d_name;
        // Keeps names that begin with a digit, or with a dot and then a digit; this drops ".",
        // ".." and entries such as "meminfo".
        if (!(isdigit((unsigned char)nm[0]) || (nm[0] == '.' && isdigit((unsigned char)nm[1])))) continue;
        char path[4096];
        snprintf(path, sizeof path, "%s/%s/stat", _root.chars(), nm);
        const int fd = open(path, O_RDONLY);
        if (fd < 0) {
            // A process that ended since the directory was read.
            if (errno == ENOENT || errno == ESRCH) continue;
            dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Cannot open %s file.\n", path);
            // One unreadable process fails the whole snapshot. If it were left out, scan_tree
            // would also miss its descendants, which it reaches only through their parent.
            ok = 0;
            break;
        }
        char buf[STAT_READ + 2];
        // Asks for one byte more than is accepted, so that a line too long shows up as n >
        // STAT_READ instead of being cut unnoticed. The buffer has yet another byte for the
        // terminator.
        const ssize_t n = read(fd, buf, STAT_READ + 1);
        // Saved at once, since close may change errno.
        const int rerr = errno;
        close(fd);
        // A process can also end between the open and the read. The empty or failed read is then
        // skipped, not counted as an error.
        if (n <= 0 && (rerr == ESRCH || gone(_root, nm))) continue;
        if (n <= 0 || n > STAT_READ) {
            dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Unable to read the %s file.\n", path);
            ok = 0;
            break;
        }
        buf[n] = '\0';
        char *nl = strchr(buf, '\n');
        if (nl != nullptr) *nl = '\0';
        // Items: the two before the name's end, then one per blank after it.
        const char *close = strrchr(buf, ')');
        // "7 (a b) S 1" counts 2 for the pid and name, then 2 for the blanks after the
        // parenthesis: 4 items. Blanks inside the name do not count.
        int items = close != nullptr ? 2 : 1;
        for (const char *c = close != nullptr ? close + 1 : buf; *c != '\0'; ++c)
            if (*c == ' ') items++;
        if (close == nullptr || items < MIN_ITEMS) {
            dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Error: file %s has only %d item(s) instead of %d.\n",
                     path, items, (int)MIN_ITEMS);
            ok = 0;
            break;
        }
        setFieldsFromStat(proc_info[NumProcs], buf);
        NumProcs++;
        // Growing as soon as the array is full means the next process always has a slot: after the
        // 1024th record it grows to 1123.
        if (NumProcs == info_size) {
            const int grown = info_size + GROWTH;
            dprintfx(D_ALWAYS, "Allocating ProcInfo Table for %d processes.\n", grown);
            _ProcInfo *bigger = static_cast<_ProcInfo *>(calloc((size_t)grown, sizeof(_ProcInfo)));
            if (bigger == nullptr) {
                dprintfx(D_ALWAYS, "GetProcInfo: Unable to allocate %d entries for ProcInfo array\n", grown);
                ok = 0;
                break;
            }
            // The array moves here, which is why walk_tree sets the entries' record pointers only
            // after GetProcInfo has returned.
            memcpy(bigger, proc_info, sizeof(_ProcInfo) * (size_t)info_size);
            free(proc_info);
            proc_info = bigger;
            info_size = grown;
        }
    }
    closedir(dir);
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kGetProcInfo);
    return ok;
}

int ProcessTable::walk_tree() {
    dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", kWalkTree);
    dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n", (int)getuid(),
             (int)geteuid());
    if (!_ready || !GetProcInfo()) {
        dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kWalkTree);
        return 0;
    }
    // Frees the usage records of the previous walk and drops its record pointers before the slots
    // are reused.
    for (int i = 0; i < table_size; ++i) entries[i].clear();
    // Resizes when the table is too small or more than twice the need. With 300 processes the
    // first table of 1024 shrinks to 301; a later walk with 200 keeps 301, one with 310 makes it
    // 311. Resizing invalidates every entry pointer a caller still holds.
    if (table_size < NumProcs + 1 || table_size > 2 * NumProcs) {
        delete[] entries;
        table_size = NumProcs + 1;
        entries = new ProcessTableEntry[table_size];
    }
    dprintfx(D_ACCOUNT_DETAIL, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", NumProcs, (int)MAX_PROCS,
             table_size);
    for (int i = 0; i < NumProcs; ++i) {
        entries[i].GetStatus(&proc_info[i]);
        entries[i].GetProcName(&proc_info[i]);
    }
    // The range covers only the filled entries; spare slots up to table_size stay outside it.
    walk_begin = entries;
    walk_end = entries + NumProcs;
    dprintfx(D_ACCOUNT_DETAIL, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n", (int)getuid(),
             (int)geteuid());
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", kWalkTree);
    return 1;
}

int ProcessTable::get_child_pids(int pid, int max, int *out) {
    if (!_ready) return 0;
    int n = 0;
    for (ProcessTableEntry *e = walk_begin; e != walk_end; ++e) {
        if ((int)e->ppid != pid || e->pid == 0) continue;
        // Tested before the write, so exactly `max` children still fit. One more gives 0, the same
        // answer as for no children, although `out` has by then been filled.
        if (n >= max) {
            dprintfx(D_ALWAYS, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n",
                     max);
            return 0;
        }
        out[n++] = (int)e->pid;
    }
    return n;
}

void ProcessTable::freeNodes() {
    for (ProcessTableEntry *e = walk_begin; e != walk_end; ++e) e->free_node();
}

namespace {

// Reads both usage records without a check, so the caller must have seen `usage` non-null. The
// format must match with_ppid: eleven arguments with the parent pid, ten without.
void log_usage(const char *fmt_head, const ProcessTableEntry &e, int with_ppid) {
    const rusage64 &u = *e.usage;
    const rusage64 &c = *e.child_usage;
    if (with_ppid)
        dprintfx(D_ACCOUNT_DETAIL, fmt_head, (int)e.pid, (int)e.ppid, e.name, (int)u.ru_stime.tv_sec,
                 (int)u.ru_stime.tv_usec, (int)u.ru_utime.tv_sec, (int)u.ru_utime.tv_usec,
                 (int)c.ru_stime.tv_sec, (int)c.ru_stime.tv_usec, (int)c.ru_utime.tv_sec,
                 (int)c.ru_utime.tv_usec);
    else
        dprintfx(D_ACCOUNT_DETAIL, fmt_head, (int)e.pid, e.name, (int)u.ru_stime.tv_sec,
                 (int)u.ru_stime.tv_usec, (int)u.ru_utime.tv_sec, (int)u.ru_utime.tv_usec,
                 (int)c.ru_stime.tv_sec, (int)c.ru_stime.tv_usec, (int)c.ru_utime.tv_sec,
                 (int)c.ru_utime.tv_usec);
}

}  // namespace

void ProcessTable::collect_job_usage(ProcessTableEntry *starter, Rusage *starter_usage, Rusage *job_usage) {
    if (starter == nullptr) return;
    starter->get_usage();
    if (starter->usage != nullptr) {
        log_usage(
            "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n "
            "term chldrn stime = %d.%06d, utime = %d.%06d\n",
            *starter, 0);
        // Scaling follows the logging, so the log shows the raw times while the totals get the
        // scaled ones.
        cpuscaleRusage(starter->usage);
        cpuscaleRusage(starter->child_usage);
        if (update_rusage(*starter_usage, starter->usage) == -4) {
            dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
            dprintfx(
                D_ALWAYS, "STARTD: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", (int)starter->pid,
                " ru ptr -  ", (unsigned)(uintptr_t)starter->usage,
                " ru_utime = ", (int)starter->usage->ru_utime.tv_sec, (int)starter->usage->ru_utime.tv_usec,
                " ru_stime = ", (int)starter->usage->ru_stime.tv_sec, (int)starter->usage->ru_stime.tv_usec);
        }
        // What the starter's reaped children used belongs to the job, not to the starter's own
        // total.
        if (update_rusage(*job_usage, starter->child_usage) == -4) {
            dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
            dprintfx(D_ALWAYS, "ALWAYS: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", (int)starter->pid,
                     " cru ptr -  ", (unsigned)(uintptr_t)starter->child_usage,
                     " cru_utime = ", (int)starter->child_usage->ru_utime.tv_sec,
                     (int)starter->child_usage->ru_utime.tv_usec,
                     " cru_stime = ", (int)starter->child_usage->ru_stime.tv_sec,
                     (int)starter->child_usage->ru_stime.tv_usec);
        }
    }
    // Runs even when the starter's records could not be allocated, so its live descendants are
    // still counted.
    scan_tree((int)starter->pid, job_usage);
}

void ProcessTable::scan_tree(int starter_pid, Rusage *job_usage) {
    // The extra slot keeps pid_table[0] valid even when the last walk found no process.
    const int slots = NumProcs + 1;
    int *pid_table = static_cast<int *>(calloc((size_t)slots, sizeof(int)));
    if (pid_table == nullptr) return;
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : starter_pid = %d\n", starter_pid);
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : sizeof(pid_table) = %d\n", slots);
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : Node    = %u\n", (unsigned)(uintptr_t)walk_begin);
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : EndNode = %u\n", (unsigned)(uintptr_t)walk_end);
    pid_table[0] = starter_pid;
    int count = starter_pid != 0 ? 1 : 0;
    int full = 0;
    // pid_table is both the result and the queue: from [100], children 101 and 102 give [100, 101,
    // 102], and a child 103 of 101 is appended when j reaches 1. The loop ends when j catches up
    // with count.
    for (int j = 0; j < count && pid_table[j] != 0 && !full; ++j) {
        for (ProcessTableEntry *e = walk_begin; e != walk_end; ++e) {
            if ((int)e->ppid != pid_table[j] || e->pid == 0) continue;
            // Bounds the queue, starter included, by the number of processes in the snapshot, so
            // inconsistent parent links cannot run past the array or loop without end.
            if (count >= NumProcs) {
                dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n",
                         NumProcs);
                full = 1;
                break;
            }
            pid_table[count++] = (int)e->pid;
            e->get_usage();
            // The pid is already queued, so a failed allocation loses this process's own figures
            // but not its descendants.
            if (e->usage == nullptr) continue;
            log_usage(
                "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime "
                "= "
                "%d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
                *e, 1);
            cpuscaleRusage(e->usage);
            cpuscaleRusage(e->child_usage);
            if (update_rusage(*job_usage, e->usage) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
            // A live child's time is not in its parent's reaped figures, so both records of each
            // process are added. They are checked separately, and a bad one does not keep the
            // other out.
            if (update_rusage(*job_usage, e->child_usage) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
        }
    }
    dprintfx(D_ACCOUNT_DETAIL, "scan_tree() : Content of pid_table[] :\n");
    for (int j = 0; j < count; ++j) dprintfx(D_ACCOUNT_DETAIL, "  %d\n", pid_table[j]);
    free(pid_table);
}
