// The file systems of the daemons' files: one size monitor (free bytes)
// and one inode monitor (free inodes) per file system that holds the log
// directory, the savelogs directory, the spool, the execute directory or
// the directories of the job and reservation history files; each with a
// Terminate, a Suspend and a Notify threshold, consulted in that order.
//
// Settings (minutes, and "low, high" pairs of bytes or inodes with an
// optional K, M, G or T, binary):
//   FS_INTERVAL                            minutes between samples (5; below 1: none)
//   FS_NOTIFY, FS_SUSPEND, FS_TERMINATE    free bytes
//   INODE_NOTIFY, INODE_SUSPEND, INODE_TERMINATE   free inodes
//   SAVELOGS                               the savelogs directory (log saving on when set)
//   ACCT                                   A_ON: job accounting, A_RES: reservation accounting
// A range that is not set never acts (-1, -1).
//
// A threshold acts on a crossing between two samples: below `low` after a
// sample at or above it (the low action), then above `high` after a sample
// at or below it (the high action), and so on.
#ifndef MASTER_FILESYSTEMMONITOR_H
#define MASTER_FILESYSTEMMONITOR_H

#include <sys/statfs.h>

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/IntervalTimer.h"

class Master;

// The number with its unit for messages: "512 B", "64.0 MB", "1.5 K".
string scaled_number(int64_t v, const char *unit);

class Threshhold {
  public:
    Threshhold(const char *name, const char *unit, int64_t low, int64_t high, Master *master);
    virtual ~Threshhold() {}
    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string &) {}
    virtual void highAction(string &) {}

    void check(int64_t sample, string &description);
    void tellAdministrator(const string &subject, const string &text);

    string name;
    string unit;
    int64_t current;
    int64_t low;
    int64_t high;
    Master *master;
    int64_t previous;
    int state;

  protected:
    // D "\n" N <what> <bound> "\nit is currently at " <current>
    string text(const string &description, const char *what, int64_t bound);
};

class NotifyThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(string &description) override;
    void highAction(string &description) override;
};

class SuspendThreshhold : public Threshhold {
  public:
    enum {
        LOGS = 0x1,
        SAVELOGS = 0x2,
        SCHEDD = 0x4,
        STARTD = 0x8,
        HISTORY = 0x10,
        RESERVATION_HISTORY = 0x20
    };
    SuspendThreshhold(const char *name, const char *unit, int64_t low, int64_t high, Master *master)
        : Threshhold(name, unit, low, high, master), flags(0) {}
    void setLogs(int v) override { set(LOGS, v); }
    void setSavelogs(int v) override { set(SAVELOGS, v); }
    void setSchedd(int v) override { set(SCHEDD, v); }
    void setStartd(int v) override { set(STARTD, v); }
    void setHistory(int v) override { set(HISTORY, v); }
    void setReservationHistory(int v) override { set(RESERVATION_HISTORY, v); }
    void lowAction(string &description) override;
    void highAction(string &description) override;
    // The text of a fall (low 1) or a recovery; queues the drain or resume
    // orders as their lines are added.
    string suspendText(const string &description, int low);

    unsigned char flags;

  private:
    void set(int bit, int v) { flags = static_cast<unsigned char>((flags & ~bit) | ((v & 1) ? bit : 0)); }
    void switches(int on);
};

class TerminateThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(string &description) override;
};

// The statfs the monitors call (tests put their own in).
typedef int (*FsStatFunction)(const char *path, struct statfs *out);
extern FsStatFunction fs_statfs;
enum { REISER_FS_MAGIC = 0x52654973 };

class FileSystemMonitor {
  public:
    explicit FileSystemMonitor(const string &dir);
    virtual ~FileSystemMonitor();
    virtual void check() = 0;

    void addDir(const string &dir);
    void addThreshhold(Threshhold *t) { thresholds.push_back(t); }
    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);
    int refresh();

    std::vector<string> directories;
    std::vector<Threshhold *> thresholds;  // owned
    string description;
    struct statfs fsStat;

  protected:
    // One pass: refresh, the description, `sample` to every threshold.
    void pass(const char *kind, int64_t sample, const char *unit);
};

class FileSystemSizeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    static FileSystemMonitor *create(const string &dir, std::vector<FileSystemMonitor *> &list);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    static FileSystemMonitor *create(const string &dir, std::vector<FileSystemMonitor *> &list);
};

// Samples its monitors every `interval` ms, the first pass at once. Owns
// the monitors.
class FileSystemIntervalTimer : public IntervalTimer {
  public:
    FileSystemIntervalTimer(std::vector<FileSystemMonitor *> &list, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    void destroy();
    static void destroy(void *timer);

    int interval;
    std::vector<FileSystemMonitor *> monitors;
};

// "low, high" of a range setting; -1, -1 when not set or not understood.
void fs_range(const char *keyword, int64_t &low, int64_t &high);

#endif
