// Queue files (see QueueFile.h): the CRC-32 every record of the journal,
// every value of the base and every spool file is checked with.
#include "cvapi/queuefile/QueueFile.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t crc_table[8][256];  // slicing by eight (little-endian words)
std::once_flag crc_once;

}  // namespace

// CRC-32 (the reflected polynomial 0xEDB88320): runs of 64 bytes or more
// by carry-less multiplication where the processor has it, the rest eight
// bytes a step: the table k gives the CRC of a byte followed by k zero
// bytes. Every record of an arrival is checked once as it is written, so
// the byte-at-a-time form was a fifth of the daemon's CPU under load; the
// values are the same.
namespace {

#if defined(__x86_64__)
#define CV_CLMUL __attribute__((target("pclmul,sse4.1")))

CV_CLMUL inline __m128i load16(const unsigned char *q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

// A 128-bit remainder folded onto the next 16 bytes: k holds the powers of
// x (modulo the polynomial, bit reflected) for the distance of the fold.
CV_CLMUL inline __m128i fold16(__m128i x, __m128i next, __m128i k) {
    __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
    x = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(x, a), next);
}

// The same CRC by carry-less multiplication: 64 bytes a step folded into
// four 128-bit remainders, these folded into one, which is reduced to 64
// bits and then to 32 (Barrett, with the polynomial and its quotient).
// `crc` is the running (inverted) value and len at least 64; answers the
// running value after the whole 16-byte blocks, the bytes left in *rest.
CV_CLMUL uint32_t crc32_fold(const unsigned char *p, size_t len, uint32_t crc, size_t *rest) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold16(x1, load16(p), k1k2);
        x2 = fold16(x2, load16(p + 16), k1k2);
        x3 = fold16(x3, load16(p + 32), k1k2);
        x4 = fold16(x4, load16(p + 48), k1k2);
        p += 64;
        len -= 64;
    }
    x1 = fold16(x1, x2, k3k4);
    x1 = fold16(x1, x3, k3k4);
    x1 = fold16(x1, x4, k3k4);
    while (len >= 16) {
        x1 = fold16(x1, load16(p), k3k4);
        p += 16;
        len -= 16;
    }
    // 128 bits to 64, then to 32.
    __m128i a = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), a);
    a = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
    x1 = _mm_xor_si128(x1, a);
    a = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, a);
    *rest = len;
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#undef CV_CLMUL
#endif

}  // namespace

uint32_t cv_crc32(const void *data, size_t len, uint32_t crc) {
    std::call_once(crc_once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t)
                crc_table[t][i] = crc_table[0][crc_table[t - 1][i] & 0xFF] ^ (crc_table[t - 1][i] >> 8);
    });
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (len >= 64 && have_clmul()) {
        size_t rest = 0;
        crc = crc32_fold(p, len, crc, &rest);
        p += len - rest;
        len = rest;
    }
#endif
    while (len >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = crc_table[7][lo & 0xFF] ^ crc_table[6][(lo >> 8) & 0xFF] ^ crc_table[5][(lo >> 16) & 0xFF] ^
              crc_table[4][lo >> 24] ^ crc_table[3][hi & 0xFF] ^ crc_table[2][(hi >> 8) & 0xFF] ^
              crc_table[1][(hi >> 16) & 0xFF] ^ crc_table[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) crc = crc_table[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
