// What the starter table and the steps do with the CPU affinity table
// (CpuAffinity.h) when the machine's setting switches affinity on; each
// call does nothing while it is off.
#ifndef STARTD_MACHINE_STEPCPUS_H
#define STARTD_MACHINE_STEPCPUS_H

#include "cvapi/base/cvstring.h"

class StartdStep;

int step_cpus_on();
// The reservation of an accepted step: reserveCpu's result (-1: none left),
// 0 while affinity is off.
int step_cpus_reserve(const string &step_id);
void step_cpus_recover(const string &step_id, int pid);
void step_cpus_clear(const string &step_id, int pid);
void step_cpus_release(const string &step_id);
// Binds the step's new starter (setAffinity's result; 0 while off).
int step_cpus_bind(const string &step_id, int pid);
// A preempted step gives its CPUs back, so that the preempting step can
// have them; a resumed one reserves again and its starter and the
// starter's descendants are bound to the new unit (a step that finds none
// free runs on where it is).
void step_cpus_preempted(StartdStep *step, int preempted);

#endif
