// The process checkpoint/restart entry points the starter exports. There
// is no process checkpoint/restart facility behind them: a process is its
// own checkpoint/restart group, and a restart from a checkpoint file
// cannot be done, so restart() fails (ENOSYS) rather than let a step
// whose program was never brought back look restarted.
#include <sys/types.h>

#include <cerrno>

extern "C" {

pid_t getcrid(pid_t pid) { return pid; }

int restart(const char *, pid_t, int, char **, const char *) {
    errno = ENOSYS;
    return -1;
}

int mkcrid(void *) { return 0; }

int restart_wait(void *, int, int) { return 0; }

int setcrid(void) { return 0; }

}  // extern "C"
