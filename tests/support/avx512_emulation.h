// Test-only stand-ins that let the x86-64-v4 kernel source build and run on
// processors without AVX-512, through SIMDe's emulation of the intrinsics.
// Covers what Debian's SIMDe 0.7.4 gets wrong or lacks for that file.
#ifndef HALVO_TEST_AVX512_EMULATION_H
#define HALVO_TEST_AVX512_EMULATION_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// Its native alias takes the masked form's four arguments.
#undef _mm512_madd_epi16
#define _mm512_madd_epi16 simde_mm512_madd_epi16

using __mmask32 = simde__mmask32;

// Missing. Copies only the selected elements, as the hardware's
// fault-suppressing load reads only those; loading the whole vector and
// masking afterwards would read past the end of a row.
inline simde__m512i _mm512_maskz_loadu_epi16(simde__mmask32 k, const void *p) {
  int16_t lanes[32] = {};
  const auto *src = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < 32; i++)
    if (k >> i & 1) std::memcpy(&lanes[i], src + 2 * i, 2);
  return simde_mm512_loadu_si512(lanes);
}

namespace halvo {
void matvec_avx512_emulated(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                            int32_t cols);
}

#endif
