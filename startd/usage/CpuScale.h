// CPU times scaled by the machine's CPU factor (the daemon reads it at
// every configuration): limits un-factored, time values and usage records
// scaled in place.
#ifndef STARTD_USAGE_CPUSCALE_H
#define STARTD_USAGE_CPUSCALE_H

#include "startd/usage/ProcessTable.h"

class Rusage;

// `v` times `factor` in single precision, capped at 2147483647 and
// truncated; 2147483647 and negative values stay as they are.
int cv_limits_unfactor(int v, float factor);
// Seconds and microseconds scaled in 64 bits, every whole second of the
// scaled microseconds carried.
void cv_cpuscale_timeval(timeval64 *tv, float factor);
// The user and system times of a record (null: nothing).
void cv_cpuscale_rusage(rusage64 *r, float factor);

// The factor in force (1.0 until the daemon sets one) and its setting.
float cv_machine_factor();
void cv_set_machine_factor(float factor);
// cv_cpuscale_rusage with the factor in force.
void cpuscaleRusage(rusage64 *r);
// The user and system times of a reported usage, with the factor in force.
void cpuscaleRusage(Rusage &r);

#endif
