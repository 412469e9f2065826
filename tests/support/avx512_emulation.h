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
using __mmask16 = simde__mmask16;
using __mmask8 = simde__mmask8;

// Missing. Copy only the selected elements, as the hardware's
// fault-suppressing loads read only those; loading the whole vector and
// masking afterwards would read past the end of a row.
template <class Vec, size_t N>
Vec emulated_maskz_loadu_epi16(uint32_t k, const void *p) {
  int16_t lanes[N] = {};
  const auto *src = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < N; i++)
    if (k >> i & 1) std::memcpy(&lanes[i], src + 2 * i, 2);
  Vec v;
  std::memcpy(&v, lanes, sizeof v);
  return v;
}

inline simde__m512i _mm512_maskz_loadu_epi16(simde__mmask32 k, const void *p) {
  return emulated_maskz_loadu_epi16<simde__m512i, 32>(k, p);
}
inline simde__m256i _mm256_maskz_loadu_epi16(simde__mmask16 k, const void *p) {
  return emulated_maskz_loadu_epi16<simde__m256i, 16>(k, p);
}
inline simde__m128i _mm_maskz_loadu_epi16(simde__mmask8 k, const void *p) {
  return emulated_maskz_loadu_epi16<simde__m128i, 8>(k, p);
}

// SIMDe's aligned load takes any address; the hardware's faults on one that
// is not 64-byte aligned, and so does this one.
inline simde__m512i emulated_load_si512(const void *p) {
  if (reinterpret_cast<uintptr_t>(p) % 64 != 0) __builtin_trap();
  return simde_mm512_loadu_si512(p);
}
#undef _mm512_load_si512
#define _mm512_load_si512 emulated_load_si512

// Missing.
inline simde__m512i _mm512_cvtepu16_epi32(simde__m256i a) {
  return simde_mm512_inserti64x4(
      simde_mm512_castsi256_si512(simde_mm256_cvtepu16_epi32(simde_mm256_castsi256_si128(a))),
      simde_mm256_cvtepu16_epi32(simde_mm256_extracti128_si256(a, 1)), 1);
}

#endif
