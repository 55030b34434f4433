// The x86 processor identification instruction.
#ifndef STARTD_MACHINE_LX_CPUID_FN_H
#define STARTD_MACHINE_LX_CPUID_FN_H

#include <cstdint>

// Executes CPUID for `leaf` and stores EAX and EBX through the pointers
// (both 0 on a processor without the instruction).
void GETCPUID(int32_t leaf, int32_t *eax, int32_t *ebx);

#endif
