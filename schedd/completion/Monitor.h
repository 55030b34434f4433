// The job monitor program of a step: the program a step names to be told
// of its state changes. The job queue daemon runs it as the job's owner,
// without a shell, as
//   <program> <step id> <monitor argument> <state name> <completion code>
// in a child of a thread of its own, and copies what the program writes to
// its standard error into the daemon's log.
#ifndef SCHEDD_COMPLETION_MONITOR_H
#define SCHEDD_COMPLETION_MONITOR_H

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Process.h"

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

// 1 when `path` may be run as a monitor program: an absolute path to a
// regular file with an execute bit; else 0 with the reason in *why.
int tracker_program_usable(const char *path, string *why);

// Runs the program of `run` and waits for it, logging its error output.
void run_tracker(const TrackerRun &run);

#endif
