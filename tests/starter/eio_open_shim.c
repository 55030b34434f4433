/* A preloaded stand-in for open(): the first CV_EIO_COUNT opens of a path
 * that contains CV_EIO_PATH fail with EIO, as on a file system that has a
 * passing trouble; every other open is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static int failures_left = -1;

static int fails(const char *path) {
    const char *target = getenv("CV_EIO_PATH");
    if (failures_left < 0) {
        const char *n = getenv("CV_EIO_COUNT");
        failures_left = n != NULL ? atoi(n) : 0;
    }
    if (target == NULL || path == NULL || strstr(path, target) == NULL || failures_left <= 0) return 0;
    --failures_left;
    errno = EIO;
    return 1;
}

typedef int (*open_fn)(const char *, int, ...);

/* The named C library open, unless this path's open is to fail. */
static int shim_open(const char *name, const char *path, int flags, mode_t mode) {
    if (fails(path)) return -1;
    open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

#define CV_MODE_OF(flags, mode)                                               \
    do {                                                                      \
        va_list ap;                                                           \
        va_start(ap, flags);                                                  \
        mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; \
        va_end(ap);                                                           \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode;
    CV_MODE_OF(flags, mode);
    return shim_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode;
    CV_MODE_OF(flags, mode);
    return shim_open("open64", path, flags, mode);
}
