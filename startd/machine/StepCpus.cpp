// The starter table's and the steps' use of the CPU affinity table (see
// StepCpus.h).
#include "startd/machine/StepCpus.h"

#include <sched.h>

#include "cvapi/base/dprintf.h"
#include "startd/core/Startd.h"
#include "startd/machine/CpuAffinity.h"
#include "startd/step/StartdStep.h"

namespace {

// Passes the CPU requests of the starter table and the steps on to the affinity table. Each call
// fetches that table anew through table(), which gives null without a daemon object or while
// affinity is off, so a change of the setting takes effect at the next call. CPUs are reserved by
// step id, and the starter's pid comes in when a mask is bound, cleared or recovered.
StartdLinuxCpuAffinity *table() {
    Startd *d = Startd::theStartd;
    return d != nullptr && d->cpuAffinityOn() ? d->cpuAffinity() : nullptr;
}

}  // namespace

int step_cpus_on() { return table() != nullptr; }

int step_cpus_reserve(const string &step_id) {
    StartdLinuxCpuAffinity *t = table();
    return t != nullptr ? t->reserveCpu(step_id.chars()) : 0;
}

void step_cpus_recover(const string &step_id, int pid) {
    if (StartdLinuxCpuAffinity *t = table()) t->recoverCpu(step_id.chars(), pid);
}

void step_cpus_clear(const string &step_id, int pid) {
    if (StartdLinuxCpuAffinity *t = table()) t->clearAffinity(step_id.chars(), pid);
}

void step_cpus_release(const string &step_id) {
    if (StartdLinuxCpuAffinity *t = table()) t->releaseCpu(step_id.chars());
}

// A pid of 0 or below means that there is no starter to bind: the result is 0 and the affinity
// table is not asked.
int step_cpus_bind(const string &step_id, int pid) {
    StartdLinuxCpuAffinity *t = table();
    return t != nullptr && pid > 0 ? t->setAffinity(step_id.chars(), pid) : 0;
}

void step_cpus_preempted(StartdStep *step, int preempted) {
    StartdLinuxCpuAffinity *t = table();
    const int pid = step->StarterPid;
    if (t == nullptr || pid <= 0) return;
    if (preempted) {
        t->clearAffinity(step->id().chars(), pid);
        return;
    }
    // A step that still holds its CPUs keeps them, so a repeated resume does not reserve twice.
    if (t->holds(step->id().chars())) return;
    if (t->reserveCpu(step->id().chars()) < 0) {
        dprintfx(D_LXCPUAFNT, "Step %s resumes without CPUs of its own: every CPU is taken.\n",
                 step->id().chars());
        return;
    }
    if (t->setAffinity(step->id().chars(), pid) != 0) return;
    cpu_set_t mask = t->getAffinity(step->id().chars(), pid);
    // On Linux a process takes its parent's mask when it is forked and does not follow later
    // changes, so the mask read back from the starter is set on each running process of the step.
    for (pid_t p : step_processes(pid)) StartdLinuxCpuAffinity::setAffinityCall(p, &mask);
}
