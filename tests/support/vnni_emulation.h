// Test-only stand-ins that let the batched kernels on vpdpwssd build and run
// on processors without AVX512_VNNI or AVX-VNNI, through SIMDe's emulation
// of the intrinsics, as avx512_emulation.h does for x86-64-v4.
//
// Debian's SIMDe 0.7.4 emulates _mm512_dpwssd_epi32, _mm256_dpwssd_epi32 and
// _mm_dpwssd_epi32 with plain int32 arithmetic, which wraps as the
// instruction does once built with -fwrapv, as these objects are; vnni_test
// checks it against vpmaddwd and vpaddd on the extreme cases. It lacks the
// AVX-VNNI names, whose instruction computes the same sums in another
// encoding: they stand in for SIMDe's own.
#ifndef HALVO_TEST_VNNI_EMULATION_H
#define HALVO_TEST_VNNI_EMULATION_H

#include <cstdint>

#include "avx512_emulation.h"

inline simde__m256i _mm256_dpwssd_avx_epi32(simde__m256i acc, simde__m256i a, simde__m256i b) {
  return simde_mm256_dpwssd_epi32(acc, a, b);
}
inline simde__m128i _mm_dpwssd_avx_epi32(simde__m128i acc, simde__m128i a, simde__m128i b) {
  return simde_mm_dpwssd_epi32(acc, a, b);
}

#endif
