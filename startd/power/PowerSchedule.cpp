// The power policy's schedule: the crontab's windows checked, the window
// that runs at a time, the set-up's policy steps and the policy event that
// follows a due one.
#include "cvapi/base/dprintf.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"

int Startd::check_crontab() { return -1; }

int Startd::check_power_time_range(time_t) { return -1; }

int Startd::check_curr_timerange(const char *, int, time_t) { return -1; }

void Startd::applyPowerPolicy(int, int *) {}

void Startd::freePowerCrontab() {}

void Startd::queueNextPolicyEvent(int) {}
