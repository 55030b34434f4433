// The task of bench/step_start: the first thing it does is read the
// monotonic clock, which it prints in nanoseconds on its standard output.
#include <time.h>

#include <cstdio>

int main() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    return 0;
}
