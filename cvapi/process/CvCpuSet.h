// Named CPU sets of this process: a set is allocated under a name with the
// CPUs it holds, a process is attached to it (its CPU affinity becomes the
// set's CPUs) and the name is freed again. The starter allocates one set
// per task instance before the tasks start, attaches each task process to
// its own, and frees the sets when the step is cleaned up. Children made
// with fork see the sets of their parent at the time of the fork.
#ifndef CVAPI_PROCESS_CVCPUSET_H
#define CVAPI_PROCESS_CVCPUSET_H

#include <sys/types.h>

#include <vector>

#include "cvapi/base/cvstring.h"

class CvCpuSet {
  public:
    // 0 when the set was made; -1 for an empty name, a name in use, no
    // CPU, or a CPU id out of the range a process can be bound to.
    static int allocCpuSet(const string &name, const std::vector<int> &cpus);
    // Binds the process (0: this one) to the set's CPUs: 0 when bound, -1
    // for an unknown name or a refusal of the system (errno then tells).
    static int attach(const string &name, pid_t pid);
    // Binds the process to the CPUs without looking a set up (for a child
    // between fork and exec, which must take no lock): 0 or -1 as attach.
    static int bind(const std::vector<int> &cpus, pid_t pid);
    // 0 when the set was there, -1 when no set has that name.
    static int freeCpuSet(const string &name);
    // The CPUs of the set, empty for an unknown name.
    static std::vector<int> cpus(const string &name);
};

#endif
