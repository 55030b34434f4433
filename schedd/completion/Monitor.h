// The job monitor program of a step: the program a step names to be told
// of its state changes. The job queue daemon runs it as the job's owner,
// without a shell, as
//   <program> <step id> <monitor argument> <state name> <completion code>
// in a child of a thread of its own, and copies what the program writes to
// its standard error into the daemon's log.
#ifndef SCHEDD_COMPLETION_MONITOR_H
#define SCHEDD_COMPLETION_MONITOR_H

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Process.h"

#include <vector>

class FileDesc;

// One run of a monitor program: what the thread needs, copied from the
// step when the run is asked for, so the thread holds nothing of the step.
struct TrackerRun {
    string program;
    string stepId;
    string argument;
    string stateName;
    int completionCode = 0;
    string owner;
};

// The child that runs a monitor program: in the child it takes the owner's
// groups, group and user (uid 0 only for a job that root owns) before the
// exec; any failure ends the child before the program runs.
class TrackerProcess : public Process {
  public:
    TrackerProcess(const string &user, int uid, int gid) : _user(user), _uid(uid), _gid(gid) {}
    ~TrackerProcess() override {}
    void initialize() override;
    void exec_failure() override;

  private:
    string _user;
    int _uid;
    int _gid;
};

// A program the daemon runs as the product's administrative user (the
// CORV_USER keyword, "corvane" by default): its installation exits and the
// commands it runs for itself. In the child, before the exec, it becomes
// that user; a child that cannot (the user unknown or root, the switch
// refused or not complete) ends before the program runs, with the reason
// on its standard error.
class CorvProcess : public Process {
  public:
    CorvProcess();
    ~CorvProcess() override {}
    void initialize() override;
    int uid() const { return _uid; }
    int gid() const { return _gid; }

  protected:
    string _user;
    int _uid;
    int _gid;
};

// A CorvProcess whose program runs through the shell: the command line is
// the program path (taken as configured; only the configuration names it)
// followed by each argument after the first, each single-quoted so that
// the shell reads it as one literal word.
class TesselCorvProcess : public CorvProcess {
  public:
    int execIt() override;
    // The command line "/bin/sh -c" is given.
    static string commandLine(const char *path, const std::vector<string> &args);
    // `word` quoted for the shell: '...' with every ' as '\''.
    static string quoted(const char *word);
};

// 1 when `path` may be run as a monitor program: an absolute path to a
// regular file with an execute bit; else 0 with the reason in *why.
int tracker_program_usable(const char *path, string *why);

// Reads a child's output to its end in pieces of at most 132 bytes and
// logs each under `flags` as "\t<piece>", `header` before the first.
void schedd_log_child_output(FileDesc *fd, dflags_t flags, const char *header);

// Runs the program of `run` and waits for it, logging its error output.
void run_tracker(const TrackerRun &run);

#endif
