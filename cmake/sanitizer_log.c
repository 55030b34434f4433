/* Linked into every program of an address-sanitizer build.
 *
 * GCC's undefined-behaviour runtime is a library of its own beside the
 * address sanitizer's, and it opens no log file of its own: its reports go
 * to standard error whatever UBSAN_OPTIONS' log_path says. A daemon's
 * standard error is often a file its test removes, so here, before main,
 * the runtime is given the log_path of UBSAN_OPTIONS. */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static char log_path[4096];

/* The value of log_path= in a sanitizer's option string, into log_path. */
static int take_log_path(const char *options) {
    const char *p = options;
    while (p != NULL && *p != '\0') {
        size_t n = strcspn(p, ": ,");
        if (strncmp(p, "log_path=", 9) == 0) {
            if (n <= 9 || n - 9 >= sizeof log_path) return 0;
            memcpy(log_path, p + 9, n - 9);
            log_path[n - 9] = '\0';
            return 1;
        }
        p += n;
        p += strspn(p, ": ,");
    }
    return 0;
}

__attribute__((constructor)) static void cv_sanitizer_log(void) {
    void *ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == NULL) return;
    void (*set_path)(const char *) = (void (*)(const char *))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_path != NULL && take_log_path(getenv("UBSAN_OPTIONS"))) set_path(log_path);
    dlclose(ubsan);
}
