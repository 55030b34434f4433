// The process-tracking module as the daemon reaches it: a command channel
// (one command text per write, "%d,%d" or "%d,%d,%d", no newline; a failed
// command is a failed write), a "loaded" test, the load, and the list of
// tracked jobs ("%d\n" with their count, then "%d %d\n": starter pid and
// state).
//
// Two forms:
//   - CgroupTrackingModule, the one in use: a directory of the daemon's
//     own (one per machine name) on the cgroup v2 mount that
//     /proc/self/mountinfo shows. Each job is a group named after its
//     starter's pid, which holds the starter and everything it starts
//     (setsid and double forks included). A suspend moves the job's
//     processes (never the starter, which keeps taking orders) into the
//     group's "frozen" child and freezes it; the resume thaws it. When a
//     starter ends, what is left of its group is killed and the group
//     removed.
//   - FileTrackingModule, the kernel module's interface, when the
//     configuration names the directory below which its entries are
//     reached (PROCESS_TRACKING_MODULE_ROOT, "/" for the system's own):
//     <root>/proc/modules, <root>/proc/processtracking/pt_cmd and pt_jobs,
//     and <root>/sbin/insmod, which loads the module file.
#ifndef STARTD_USAGE_TRACKINGMODULE_H
#define STARTD_USAGE_TRACKINGMODULE_H

#include <map>
#include <mutex>

#include "cvapi/base/cvstring.h"

class TrackingModule {
  public:
    enum { VERSION = 1000 };
    enum { STATE_STOPPED = 0x200 };

    virtual ~TrackingModule() {}
    // The form for this daemon (`machine`: its machine name;
    // `module_root`: where the kernel module's entries are, empty for the
    // cgroup form).
    static TrackingModule *make(const string &machine, const string &module_root);

    // The command entry's name for messages.
    virtual string cmdPath() const = 0;
    virtual string jobsPath() const = 0;
    // Opens the command channel: 0, or -1 with errno.
    virtual int openCmd() = 0;
    // One write of one command: the bytes written, or 0 or -1 (errno).
    virtual int writeCmd(const char *text, size_t len) = 0;
    virtual void closeCmd() = 0;
    // Sets `loaded`: 0, or -1 with errno when the system cannot tell.
    virtual int queryLoaded(int &loaded) = 0;
    // What to load (the module file, or the daemon's directory).
    virtual string modulePath(const string &dir) const = 0;
    // Loads it: 0; -1 with errno when it cannot be accessed (`access` 1),
    // or a load failure with its status (`access` 0).
    virtual int load(const string &path, int &access) = 0;
    // The tracked jobs' text: 0, or -1 with errno.
    virtual int jobs(string &text) = 0;
    // The starter `pid` ended: its job's processes are ended.
    virtual void endJob(int pid) { (void)pid; }
};

class CgroupTrackingModule : public TrackingModule {
  public:
    // `mountinfo`: the file that shows the mounts.
    CgroupTrackingModule(const string &machine, const string &mountinfo = "/proc/self/mountinfo");

    string cmdPath() const override { return _dir.empty() ? string("cgroup2") : _dir; }
    string jobsPath() const override { return cmdPath(); }
    int openCmd() override;
    int writeCmd(const char *text, size_t len) override;
    void closeCmd() override {}
    int queryLoaded(int &loaded) override;
    string modulePath(const string &) const override { return cmdPath(); }
    int load(const string &path, int &access) override;
    int jobs(string &text) override;
    void endJob(int pid) override;

    // The cgroup2 mount point of a mountinfo file ("" when none).
    static string findMount(const string &mountinfo);
    // The job's group directory.
    string group(int pid) const;
    const string &dir() const { return _dir; }

  private:
    int locate();
    int registerJob(int pid);
    int freeze(int pid, int on);
    int clean();

    string _machine;
    string _mountinfo;
    string _dir;
    int _freeze_wait_ms = 3000;
    std::mutex _lock;
    std::map<int, int> _states;
};

class FileTrackingModule : public TrackingModule {
  public:
    explicit FileTrackingModule(const string &prefix) : _prefix(prefix) {}

    string cmdPath() const override { return _prefix + "/proc/processtracking/pt_cmd"; }
    string jobsPath() const override { return _prefix + "/proc/processtracking/pt_jobs"; }
    int openCmd() override;
    int writeCmd(const char *text, size_t len) override;
    void closeCmd() override;
    int queryLoaded(int &loaded) override;
    string modulePath(const string &dir) const override { return dir + "/proctrk.ko"; }
    int load(const string &path, int &access) override;
    int jobs(string &text) override;

  private:
    string _prefix;
    int _fd = -1;
};

#endif
