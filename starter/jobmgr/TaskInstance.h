// One task instance of the step as the starter sees it: its task instance
// id (-1 for an instance without a task number), its state, the machine it
// runs on, its group flag (instances that start together) and, while it
// runs, its process. The job manager makes them from the step's nodes and
// tasks (one per instance of each task) and keeps them in list order.
#ifndef STARTER_JOBMGR_TASKINSTANCE_H
#define STARTER_JOBMGR_TASKINSTANCE_H

#include <sys/types.h>

#include <vector>

#include "cvapi/base/cvstring.h"

class Task;
class TaskProcess;

class TaskInstance {
  public:
    enum state_code {
        INITIAL = 0,
        READY = 1,
        RUNNING = 2,
        ENDED = 3,
        REJECTED = 4,
        REMOVED = 5,
        VACATED = 6,
        CANCELED = 7
    };

    TaskInstance(int id, Task *task, const string &machine)
        : _id(id), _state(INITIAL), _group(0), _task(task), _machine(machine), _process(nullptr), _pid(-1) {}

    // "INITIAL", "READY", "RUNNING", "ENDED", "REJECTED", "REMOVED",
    // "VACATED", "CANCELED"; "UNKNOWN" for any other code.
    static const char *stateName(int code);
    // Ended in any way (3 to 7).
    int isTerminated() const { return _state >= ENDED; }

    int id() const { return _id; }
    int state() const { return _state; }
    void setState(int s) { _state = s; }
    int group() const { return _group; }
    void setGroup(int g) { _group = g; }
    Task *task() const { return _task; }
    const string &machine() const { return _machine; }
    TaskProcess *process() const { return _process; }
    void setProcess(TaskProcess *p) {
        _process = p;
        if (p != nullptr) _has_run = true;
    }
    // A process was given to the instance once: it ran, and may be ready
    // again after its end.
    bool hasRun() const { return _has_run; }
    pid_t pid() const { return _pid; }
    void setPid(pid_t p) { _pid = p; }

    // The CPUs chosen for the instance on this machine, and the name its
    // resource set gets; none unless the step was placed with a set.
    void setRSet(const string &name, const std::vector<int> &cpus) {
        _rset_name = name;
        _rset_cpus = cpus;
    }
    bool rsetAllocated() const { return _rset_allocated; }
    // Allocates the instance's resource set when it has CPUs and appends
    // its name and a blank to `names`: 0 when there was nothing to do or
    // the set was made, -1 when it could not be made.
    int setupRSet(string &names);
    // Binds the instance's process to its resource set (when both are
    // there): 0 when bound or nothing to bind, -1 when refused.
    int attachRSet();

  private:
    int _id;
    int _state;
    int _group;
    Task *_task;  // the step's
    string _machine;
    TaskProcess *_process;  // not owned
    pid_t _pid;
    string _rset_name;
    std::vector<int> _rset_cpus;
    bool _rset_allocated = false;
    bool _has_run = false;
};

#endif
