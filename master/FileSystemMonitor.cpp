/*
 * Watches the free space and free inodes of the filesystems the master's daemons use, and acts
 * when they run short. Master::start_fs_monitor() reads the settings, makes one monitor per
 * filesystem and kind of sample, gives it three thresholds and hands the monitors to a
 * FileSystemIntervalTimer. On each run the timer has the monitors call statfs and pass the sample
 * to their thresholds, which mail the administrators, drain or resume daemons, switch logs and
 * accounting, or shut the master down. A threshold acts only when a sample crosses its bound, so a
 * lasting shortage is reported once. The timer owns the monitors, and these own their thresholds.
 */
#include "master/FileSystemMonitor.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/threads/Thread.h"
#include "master/Master.h"

// The statfs calls of the monitors and of create_monitor() go through this pointer, so replacing
// it changes what they all see.
FsStatFunction fs_statfs = &::statfs;

// Values below 1024 in size are printed whole, larger ones with one decimal and a prefix: 512 with
// unit "B" gives "512 B", 1536 gives "1.5 KB", and 1536 with an empty unit gives "1.5 K". A sign
// is kept, so an unset bound of -1 shows as "-1 B".
string scaled_number(int64_t v, const char *unit) {
    static const char *const prefixes[] = {"", "K", "M", "G", "T", "P"};
    const char *u = unit ? unit : "";
    string out;
    int64_t mag = v < 0 ? -v : v;
    if (mag < 1024) {
        out.sprintf("%lld%s%s", static_cast<long long>(v), *u ? " " : "", u);
        return out;
    }
    double d = static_cast<double>(v);
    int p = 0;
    // The limit of 5 is the last index of prefixes; larger values stay in P. Rounding comes after
    // the scaling, so 1048575 prints as "1024.0 K" and not as "1.0 M".
    while ((d >= 1024.0 || d <= -1024.0) && p < 5) {
        d /= 1024.0;
        ++p;
    }
    out.sprintf("%.1f %s%s", d, prefixes[p], u);
    return out;
}

// ------------------------------------------------------------ thresholds

Threshhold::Threshhold(const char *n, const char *u, int64_t lo, int64_t hi, Master *m)
    : name(n), unit(u), current(0), low(lo), high(hi), master(m), previous(lo + 1), state(1) {}

// state is 1 while the amount counts as sufficient and 0 after a fall. With low 100 and high 200,
// the samples 150, 90, 150, 210 cause nothing, lowAction, nothing, highAction: the gap between the
// bounds keeps a value that wavers around one of them from raising a message each time. previous
// starts at low + 1, so a first sample that is already too low acts at once. With both bounds at
// -1, samples of 0 or more never cause an action.
void Threshhold::check(int64_t sample, string &description) {
    // Set before the actions, because text() prints current.
    current = sample;
    if (state == 1) {
        if (previous >= low && sample < low) {
            lowAction(description);
            state = 0;
        }
    } else if (state == 0) {
        if (previous <= high && sample > high) {
            highAction(description);
            state = 1;
        }
    }
    previous = sample;
}

void Threshhold::tellAdministrator(const string &subject, const string &text) {
    if (master) master->mail_to_admin(subject.chars(), text.chars(), 0);
}

// For a bound of 1048576 and a current value of 524288 with unit "B", the text names "1.0 MB" as
// the threshold and "512.0 KB" as the present amount.
string Threshhold::text(const string &description, const char *what, int64_t bound) {
    string t = description;
    t += "\n";
    t += name;
    t += what;
    t += scaled_number(bound, unit.chars());
    t += "\nit is currently at ";
    t += scaled_number(current, unit.chars());
    return t;
}

// Notify thresholds only log and mail; they leave daemons, logs and accounting as they are.
void NotifyThreshhold::lowAction(string &description) {
    string t = text(description, " has fallen below the specified lower Notify threshhold of ", low);
    dprintfx(D_ALWAYS, "%s\n", t.chars());
    tellAdministrator(name + " Low", t);
}

void NotifyThreshhold::highAction(string &description) {
    string t =
        text(description, " has recovered and is now above specified upper Notify threshhold of ", high);
    dprintfx(D_ALWAYS, "%s\n", t.chars());
    tellAdministrator("Filesystem Space recovered", t);
}

// Does more than build the text: it also sends the drain or resume commands for the kinds set in
// flags. It must therefore be called just once for each crossing.
string SuspendThreshhold::suspendText(const string &description, int fall) {
    string t = fall ? text(description, " has fallen below the specified lower Suspend threshhold of ", low)
                    : text(description, " has risen above the upper Suspend threshhold of ", high);
    struct Line {
        int bit;
        const char *down;
        const char *up;
    };
    static const Line lines[] = {
        {LOGS, "\nCorvane logs are being stopped", "\nCorvane logs are being resumed"},
        {SAVELOGS, "\nCorvane savelogs are being stopped", "\nCorvane savelogs are being resumed"},
        {SCHEDD, "\nSchedd is being drained", "\nSchedd is being resumed"},
        {STARTD, "\nStartd is being drained", "\nStartd is being resumed"},
        {HISTORY, "\nAccounting is being turned off", "\nAccounting is being turned on"},
        {RESERVATION_HISTORY, "\nReservation accounting is being turned off",
         "\nReservation accounting is being turned on"},
    };
    for (const Line &l : lines) {
        if (!(flags & l.bit)) continue;
        t += fall ? l.down : l.up;
        // The daemons are drained or resumed at once.
        if (master && l.bit == SCHEDD) fall ? master->sendDrainCommand(1) : master->sendResumeCommand(1);
        if (master && l.bit == STARTD) fall ? master->sendDrainCommand(2) : master->sendResumeCommand(2);
    }
    return t;
}

// Handles the kinds that are plain on and off switches. SCHEDD and STARTD are missing because
// suspendText() has already dealt with them.
void SuspendThreshhold::switches(int on) {
    if (!master) return;
    if (flags & LOGS) master->enableLogs(on);
    if (flags & SAVELOGS) master->enableSavelogs(on);
    if (flags & HISTORY) master->enableAccounting(on);
    if (flags & RESERVATION_HISTORY) master->enableReservationAccounting(on);
}

// The message is logged and mailed before switches(0), which may turn off the very log it is
// written to.
void SuspendThreshhold::lowAction(string &description) {
    string t = suspendText(description, 1);
    dprintfx(D_ALWAYS, "%s\n", t.chars());
    tellAdministrator("Corvane suspended", t);
    switches(0);
}

void SuspendThreshhold::highAction(string &description) {
    string t = suspendText(description, 0);
    dprintfx(D_ALWAYS, "%s\n", t.chars());
    tellAdministrator("Corvane resumed", t);
    switches(1);
}

void TerminateThreshhold::lowAction(string &description) {
    string t = "Corvane is being terminated because ";
    t += text(description, " has fallen below the specified lower Terminate threshhold of ", low);
    int was = 1;
    // A Suspend threshold may have stopped the logs earlier. They are turned on for this one
    // message and then put back to the setting that enableLogs() returned.
    if (master) was = master->enableLogs(1);
    dprintfx(D_ALWAYS, "%s\n", t.chars());
    if (master) master->enableLogs(was);
    tellAdministrator("Corvane terminated", t);
    // Comes last, so that the message is logged and the mail handed over before the shutdown
    // begins.
    if (master) master->sigShutdown();
}

// ------------------------------------------------------------ monitors

FileSystemMonitor::FileSystemMonitor(const string &dir) {
    memset(&fsStat, 0, sizeof fsStat);
    directories.push_back(dir);
    // Fills in the filesystem id, by which create_monitor() recognises later directories on the
    // same filesystem. The structure was zeroed first, so it has defined contents even if this
    // call fails.
    fs_statfs(dir.chars(), &fsStat);
}

FileSystemMonitor::~FileSystemMonitor() {
    for (Threshhold *t : thresholds) delete t;
}

// A directory already listed is ignored, so start_fs_monitor() may add one that create_monitor()
// has just added. Names are compared as text: "/a" and "/a/" count as two.
void FileSystemMonitor::addDir(const string &dir) {
    for (const string &d : directories)
        if (d == dir) return;
    directories.push_back(dir);
}

// Each generated method passes its value on to the thresholds present at that moment. One added
// later does not learn of it, so thresholds must be added before the flags are set.
#define CV_FS_FORWARD(op)                           \
    void FileSystemMonitor::op(int v) {             \
        for (Threshhold * t : thresholds) t->op(v); \
    }
CV_FS_FORWARD(setLogs)
CV_FS_FORWARD(setSavelogs)
CV_FS_FORWARD(setSchedd)
CV_FS_FORWARD(setStartd)
CV_FS_FORWARD(setHistory)
CV_FS_FORWARD(setReservationHistory)
#undef CV_FS_FORWARD

int FileSystemMonitor::refresh() {
    // All directories of a monitor lie on one filesystem, so asking about the first is enough.
    // Without any directory the old figures stand and count as good.
    if (directories.empty()) return 1;
    return fs_statfs(directories[0].chars(), &fsStat) == 0 ? 1 : 0;
}

void FileSystemMonitor::pass(const char *kind, int64_t sample, const char *unit) {
    // Built on the first pass and kept from then on, so directories added later would not appear
    // in messages. start_fs_monitor() adds them all before the timer makes its first check.
    if (description.empty()) {
        // The members of f_fsid are not open to portable code, so its bytes are read as two ints
        // for printing.
        const int *w = reinterpret_cast<const int *>(&fsStat.f_fsid);
        description.sprintf("Filesystem ID = %x %x\nDirectory(ies) =", w[0], w[1]);
        for (size_t i = 0; i < directories.size(); ++i) {
            description += i ? ", " : "";
            description += directories[i];
        }
    }
    dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s%s\n", kind, description.chars(),
             scaled_number(sample, unit).chars(), *unit ? " bytes" : "");
    for (Threshhold *t : thresholds) t->check(sample, description);
}

void FileSystemSizeMonitor::check() {
    static const char *const fn = "virtual void FileSystemSizeMonitor::check()";
    // After a failed statfs the thresholds get no sample and keep their state: an error is not
    // mistaken for a full disk, and the next good sample is compared with the last good one.
    if (!refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 fn, directories[0].chars(), strerror(errno));
        return;
    }
    // 64-bit: free space above 2 GiB keeps its value.
    const int64_t sample = static_cast<int64_t>(fsStat.f_bsize) * static_cast<int64_t>(fsStat.f_bfree);
    // The sample is in bytes: 262144 free blocks of 4096 bytes make 1073741824, shown as "1.0 GB".
    // f_bfree also counts blocks kept back for root, so ordinary users may have less than this.
    pass(fn, sample, "B");
}

void FileSystemInodeMonitor::check() {
    static const char *const fn = "virtual void FileSystemInodeMonitor::check()";
    if (!refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 fn, directories[0].chars(), strerror(errno));
        return;
    }
    // Inodes are a plain count, hence the empty unit: 2048 free inodes are shown as "2.0 K".
    pass(fn, static_cast<int64_t>(fsStat.f_ffree), "");
}

namespace {

int same_fsid(const struct statfs &a, const struct statfs &b) {
    return memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) == 0;
}

// create() of both kinds; `inode` 1 for the inode kind.
FileSystemMonitor *create_monitor(const string &dir, std::vector<FileSystemMonitor *> &list, int inode) {
    const char *fn =
        inode
            ? "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)"
            : "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)";
    const char *cls = inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor";
    struct statfs st;
    // A directory that cannot be examined gets no monitor. The null result tells the caller to
    // skip it, and the other directories are still watched.
    if (fs_statfs(dir.chars(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn, cls,
                 dir.chars(), strerror(errno));
        return nullptr;
    }
    if (inode && static_cast<unsigned long>(st.f_type) == REISER_FS_MAGIC) {
        dprintfx(
            D_ALWAYS,
            "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not "
            "limit the number of inodes.\n",
            dir.chars());
        return nullptr;
    }
    const int *w = reinterpret_cast<const int *>(&st.f_fsid);
    if (inode)
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.chars(), w[0], w[1],
                 static_cast<unsigned>(st.f_type));
    else
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, dir.chars(), w[0], w[1]);
    // The search goes by filesystem id alone, so the list must hold monitors of one kind only.
    // When a match is found the list keeps its length, which is how start_fs_monitor() tells a
    // shared monitor from a new one.
    for (FileSystemMonitor *m : list)
        if (same_fsid(m->fsStat, st)) {
            m->addDir(dir);
            return m;
        }
    dprintfx(D_FULLDEBUG, "%s: creating new %s\n", fn, cls);
    FileSystemMonitor *m = inode ? static_cast<FileSystemMonitor *>(new FileSystemInodeMonitor(dir))
                                 : static_cast<FileSystemMonitor *>(new FileSystemSizeMonitor(dir));
    list.push_back(m);
    return m;
}

}  // namespace

FileSystemMonitor *FileSystemSizeMonitor::create(const string &dir, std::vector<FileSystemMonitor *> &list) {
    return create_monitor(dir, list, 0);
}

FileSystemMonitor *FileSystemInodeMonitor::create(const string &dir, std::vector<FileSystemMonitor *> &list) {
    return create_monitor(dir, list, 1);
}

// ------------------------------------------------------------ the timer

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<FileSystemMonitor *> &list, int minutes)
    : interval(minutes * 60000), monitors(list) {
    // The first check runs at once on the constructing thread, without waiting for an interval to
    // pass, so actions can already fire before the constructor returns. Only then is the period
    // set, for example 300000 for 5 minutes.
    work();
    update_interval(interval);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // The timer must be at rest before the monitors are deleted, or a running work() would use
    // freed objects.
    stop_and_wait();
    for (FileSystemMonitor *m : monitors) delete m;
}

void FileSystemIntervalTimer::work() {
    // statfs and the actions may block: the other threads go on.
    const int had = Thread::hasControl();
    // Control is given up only if this thread has it, and taken back only in that case, so work()
    // can be called by threads with or without it.
    if (had) Thread::loseControl();
    for (FileSystemMonitor *m : monitors) m->check();
    if (had) Thread::gainControl();
}

void FileSystemIntervalTimer::destroy() {
    // A zero interval ends further runs, and the wait lets one in progress finish before the
    // object is deleted. The timer must have been made with new, and nobody may use it afterwards.
    update_interval(0);
    wait_till_inactive();
    delete this;
}

// Has the signature that Thread::start() takes, so that the waiting can be done on a separate
// thread.
void FileSystemIntervalTimer::destroy(void *timer) {
    static_cast<FileSystemIntervalTimer *>(timer)->destroy();
}

// ------------------------------------------------------------ settings

namespace {

// Reads one number with an optional suffix and moves p past it and the blanks around it: "10mb,
// 1g" gives 10485760 and leaves p at the comma. ok is only ever cleared, so one flag can serve
// several calls in a row.
int64_t parse_amount(const char *&p, int &ok) {
    while (*p == ' ' || *p == '\t') ++p;
    char *end = nullptr;
    // strtoll reports a number out of range through errno but does not reset it on success, so an
    // old error would otherwise be taken for a new one.
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno) {
        ok = 0;
        return -1;
    }
    p = end;
    int64_t mult = 1;
    switch (*p) {
        case 'k':
        case 'K':
            mult = 1LL << 10;
            break;
        case 'm':
        case 'M':
            mult = 1LL << 20;
            break;
        case 'g':
        case 'G':
            mult = 1LL << 30;
            break;
        case 't':
        case 'T':
            mult = 1LL << 40;
            break;
        default:
            break;
    }
    // A "b" may follow a size letter or stand alone: "10k" and "10kb" are both 10240, while "10b"
    // and "10" are both 10.
    if (mult != 1) {
        ++p;
        if (*p == 'b' || *p == 'B') ++p;
    } else if (*p == 'b' || *p == 'B') {
        ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return static_cast<int64_t>(v) * mult;
}

// A missing, empty or non-numeric setting gives dflt. Text after the number is ignored, so "10
// min" is 10. The string from param() belongs to the caller and is freed here.
int int_setting(const char *keyword, int dflt) {
    char *v = CvConfigTree::param(keyword);
    int r = dflt;
    if (v && *v) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (end != v) r = static_cast<int>(n);
    }
    delete[] v;
    return r;
}

string string_setting(const char *keyword) {
    char *v = CvConfigTree::param(keyword);
    string r(v ? v : "");
    delete[] v;
    return r;
}

// Finds whole words only, in any letter case, between blanks, tabs and commas: "a_on, A_RES"
// contains "A_RES", but "A_RESX" does not, since the lengths differ.
int has_word(const string &text, const char *word) {
    const char *p = text.chars();
    const size_t n = strlen(word);
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char *b = p;
        while (*p && *p != ' ' && *p != ',' && *p != '\t') ++p;
        if (static_cast<size_t>(p - b) == n && strncasecmp(b, word, n) == 0) return 1;
    }
    return 0;
}

// The directory of a history file: up to and including the last "/", or
// "." without one.
string history_dir(const string &file) {
    // Empty stays empty and does not become ".", because an empty directory means there is nothing
    // to watch. Keeping the slash makes "/history" give "/" and not an empty string.
    if (file.empty()) return file;
    const char *s = file.chars();
    const char *slash = strrchr(s, '/');
    return slash ? string(s, static_cast<size_t>(slash - s + 1)) : string(".");
}

}  // namespace

// Both bounds are set or neither is: they stay at -1, which no threshold acts on, until the whole
// text has been read. "10m,20m" gives 10485760 and 20971520; "10m" alone, or anything after the
// second number, is logged and refused.
void fs_range(const char *keyword, int64_t &low, int64_t &high) {
    low = high = -1;
    string v = string_setting(keyword);
    if (v.empty()) return;
    const char *p = v.chars();
    int ok = 1;
    int64_t a = parse_amount(p, ok);
    if (ok && *p == ',') {
        ++p;
        int64_t b = parse_amount(p, ok);
        if (ok && *p == '\0') {
            low = a;
            high = b;
            return;
        }
    }
    dprintfx(D_ALWAYS, "%s = %s is not \"low, high\"; the range is not watched.\n", keyword, v.chars());
}

// Can be called again to take up new settings. Without a configuration it returns before touching
// a timer that is already running.
void Master::start_fs_monitor() {
    static const char *const fn = "void Master::start_fs_monitor()";
    const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (!cl || !ls) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    // The old timer is destroyed on another thread, because that waits for a check in progress.
    // Its thresholds go with it and the new ones start afresh, so a filesystem still short of
    // space is reported again.
    if (_fsMonitorTimer) {
        // A thread that cannot be had is logged by the thread layer; the
        // old timer is forgotten either way.
        Thread::start(&FileSystemIntervalTimer::destroy, _fsMonitorTimer, 0,
                      "FileSystemIntervalTimer::destroy");
        _fsMonitorTimer = nullptr;
    }
    const int minutes = int_setting("FS_INTERVAL", 5);
    // Tested after the old timer has been dropped, so setting FS_INTERVAL to 0 and calling this
    // again ends the monitoring.
    if (minutes < 1) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 fn, minutes);
        return;
    }
    // The six kinds, in order.
    const string acct = string_setting("ACCT");
    // The index of each entry must match the kinds table below. An entry left empty is not
    // watched.
    string dirs[6];
    dirs[0] = ls->log_dir();
    string savelogs = string_setting("SAVELOGS");
    if (_saveLogs && !savelogs.empty())
        dirs[1] = savelogs;
    else
        dprintfx(D_FULLDEBUG, "savelogs is empty -- will not monitor\n");
    if (ls->schedd_runs_here() && *ls->spool_dir())
        dirs[2] = ls->spool_dir();
    else
        dprintfx(D_FULLDEBUG, "Schedd not running here -- will not monitor spool\n");
    if (ls->startd_runs_here() && *ls->execute_dir())
        dirs[3] = ls->execute_dir();
    else
        dprintfx(D_FULLDEBUG, "Startd not running here -- will not monitor execute directory\n");
    if (ls->schedd_runs_here() && has_word(acct, "A_ON") && *ls->history_file())
        dirs[4] = history_dir(ls->history_file());
    else
        dprintfx(D_FULLDEBUG, "Accounting not enabled here -- will not monitor history file\n");
    const string resv = string_setting("RESERVATION_HISTORY");
    if (ls->schedd_runs_here() && has_word(acct, "A_RES") && !resv.empty())
        dirs[5] = history_dir(resv);
    else
        dprintfx(D_FULLDEBUG,
                 "Reservation accounting not enabled here -- will not monitor reservation history file\n");

    int64_t sz[3][2], in[3][2];  // Notify, Suspend, Terminate; low, high
    fs_range("FS_NOTIFY", sz[0][0], sz[0][1]);
    fs_range("FS_SUSPEND", sz[1][0], sz[1][1]);
    fs_range("FS_TERMINATE", sz[2][0], sz[2][1]);
    fs_range("INODE_NOTIFY", in[0][0], in[0][1]);
    fs_range("INODE_SUSPEND", in[1][0], in[1][1]);
    fs_range("INODE_TERMINATE", in[2][0], in[2][1]);
    // The strings these return are temporaries, which live until the end of the full dprintfx
    // call, so the chars() pointers stay valid while it prints.
    auto b = [](int64_t v) { return scaled_number(v, "B"); };
    auto n = [](int64_t v) { return scaled_number(v, ""); };
    dprintfx(
        D_FULLDEBUG,
        "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s "
        "bytes\n\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = "
        "%s bytes to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range "
        "= %s bytes to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
        fn, minutes, minutes == 1 ? "" : "s", b(sz[0][0]).chars(), b(sz[0][1]).chars(), b(sz[1][0]).chars(),
        b(sz[1][1]).chars(), b(sz[2][0]).chars(), b(sz[2][1]).chars(), n(in[0][0]).chars(),
        n(in[0][1]).chars(), n(in[1][0]).chars(), n(in[1][1]).chars(), n(in[2][0]).chars(),
        n(in[2][1]).chars());

    struct Kind {
        const char *init;
        const char *what;  // the size lines' object
        const char *inode_what;
        void (FileSystemMonitor::*flag)(int);
    };
    static const Kind kinds[6] = {
        {"log directory", "log files", "log files", &FileSystemMonitor::setLogs},
        {"savelogs directory", "savelog files", "savelog files", &FileSystemMonitor::setSavelogs},
        {"spool directory", "spool", "spool", &FileSystemMonitor::setSchedd},
        {"execute directory", "executable files", "executable files", &FileSystemMonitor::setStartd},
        {"history directory", "history directory", "history directory", &FileSystemMonitor::setHistory},
        {"reservation history directory", "reservation history directory", "reservation history directory",
         &FileSystemMonitor::setReservationHistory},
    };
    // Kept apart while they are filled, because the search for an existing monitor compares
    // filesystem ids only and would mix up the two kinds.
    std::vector<FileSystemMonitor *> sizeList, inodeList;
    for (int k = 0; k < 6; ++k) {
        if (dirs[k].empty()) continue;
        const Kind &kind = kinds[k];
        dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s: %s\n", kind.init, dirs[k].chars());
        for (int inode = 0; inode < 2; ++inode) {
            std::vector<FileSystemMonitor *> &list = inode ? inodeList : sizeList;
            const size_t before = list.size();
            FileSystemMonitor *m = inode ? FileSystemInodeMonitor::create(dirs[k], list)
                                         : FileSystemSizeMonitor::create(dirs[k], list);
            // The two kinds are independent: a Reiser filesystem gets no inode monitor but is
            // still watched for size.
            if (!m) continue;
            const char *object = inode ? "inode object" : "filesystem object";
            // The directory shares a filesystem with an earlier one. Only its flag is added, so if
            // logs and spool lie together, one crossing sends one message that covers both.
            if (list.size() == before) {
                m->addDir(dirs[k]);
                (m->*kind.flag)(1);
                dprintfx(D_FULLDEBUG, "Found existing %s for %s\n", object,
                         inode ? kind.inode_what : kind.what);
            } else {
                const char *name = inode ? "Available Inodes" : "File System Size";
                const char *unit = inode ? "" : "B";
                int64_t(*r)[2] = inode ? in : sz;
                // These come before the flag call, which reaches only thresholds already added.
                // The monitor takes ownership of them. Row 2 of the ranges is Terminate, row 1
                // Suspend and row 0 Notify.
                m->addThreshhold(new TerminateThreshhold(name, unit, r[2][0], r[2][1], this));
                m->addThreshhold(new SuspendThreshhold(name, unit, r[1][0], r[1][1], this));
                m->addThreshhold(new NotifyThreshhold(name, unit, r[0][0], r[0][1], this));
                (m->*kind.flag)(1);
                dprintfx(D_FULLDEBUG, "Create %s for %s\n", object, inode ? kind.inode_what : kind.what);
            }
        }
    }
    // The lists are joined once no more lookups are needed. The timer then makes its first check
    // within its constructor and later deletes the monitors.
    sizeList.insert(sizeList.end(), inodeList.begin(), inodeList.end());
    _fsMonitorTimer = new FileSystemIntervalTimer(sizeList, minutes);
}
