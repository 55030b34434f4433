// What the energy management sources of the execution daemon share: the
// traced locks, the counter changes, the environment settings and the
// names of the operations in their log lines.
#ifndef STARTD_POWER_POWERINTERNAL_H
#define STARTD_POWER_POWERINTERNAL_H

#include <atomic>

#include "cvapi/threads/Semaphore.h"

class StartdMachine;

// Takes or releases one of the energy locks (always for writing), traced
// under D_LOCKING as "ENERGY: <fn>: Attempting to get <name>, value = ..".
void power_lock_take(Semaphore &lock, const char *name, const char *fn);
void power_lock_release(Semaphore &lock, const char *name, const char *fn);

// A change of one of the three counters by +1 or -1 (never below 0), logged
// under D_STARTD; the caller holds mode_change_lock.
void power_count_locked(std::atomic<int> &counter, const char *what, int delta);

// The whole number in the environment variable `name` when it lies in
// [lo, hi], else `dflt`.
int power_env_int(const char *name, int lo, int hi, int dflt);

// The local machine of the daemon (null before the configuration).
StartdMachine *power_machine();

// ctime text of a time (with its newline), for the log lines that end in it.
const char *power_ctime(time_t t, char *buf);

#endif
