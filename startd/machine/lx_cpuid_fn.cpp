// The x86 processor identification instruction (see lx_cpuid_fn.h).
#include "startd/machine/lx_cpuid_fn.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Zeroes its locals before running CPUID, so a build for another processor hands back 0; ECX and
// EDX are dropped and a null pointer skips its result.
void GETCPUID(int32_t leaf, int32_t *eax, int32_t *ebx) {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(static_cast<unsigned>(leaf), a, b, c, d);
#endif
    (void)c;
    (void)d;
    if (eax != nullptr) *eax = static_cast<int32_t>(a);
    if (ebx != nullptr) *ebx = static_cast<int32_t>(b);
}
