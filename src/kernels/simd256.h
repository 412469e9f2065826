// The 256-bit named operations: the AVX2 kernels' width, and the short-row
// width of the x86-64-v4 ones. Parameter Isa as for simd128.h. Include
// after the intrinsics.
#ifndef HALVO_KERNELS_SIMD256_H
#define HALVO_KERNELS_SIMD256_H

#include <cstddef>
#include <cstdint>

#include "kernels/simd128.h"

namespace halvo {
namespace {

template <class Isa>
struct simd256 {
  using isa = Isa;
  using vec = __m256i;
  using half = simd128<Isa>;
  static constexpr size_t lanes = 16;
  static constexpr size_t group = 8;
  static constexpr bool masked_loads = Isa::masked_loads;
  // Matrices beyond 8 MiB are read from the L3 and DRAM, where the
  // prefetches pay; from the L2 and a hot L3 they cost more than they bring.
  static constexpr size_t prefetch_from_bytes = size_t{8} << 20;
  static constexpr size_t prefetch_ahead = 8 * lanes;

  static vec zero() { return _mm256_setzero_si256(); }
  static vec load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const vec *>(p)); }
  static vec load_aligned(const int16_t *p) {
    return _mm256_load_si256(reinterpret_cast<const vec *>(p));
  }
  static vec load_first(const int16_t *p, size_t n) requires masked_loads {
    return _mm256_maskz_loadu_epi16(static_cast<__mmask16>(half::first_bits(n)), p);
  }
  // Elements p[0..7], one in the low half of each 32-bit lane.
  static vec load_spread(const int16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }
  static vec pairs(int16_t lo, int16_t hi) { return _mm256_set1_epi32(half::pair(lo, hi)); }
  static void store(int32_t *y, vec a) { _mm256_storeu_si256(reinterpret_cast<vec *>(y), a); }
  static vec madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
  static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  static vec mask(vec a, vec m) { return _mm256_and_si256(a, m); }

  static int32_t reduce(vec a) {
    return half::reduce(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
  }

  // Transposing adds within each 128-bit half: per half, the partial sums of
  // a, b, c and d.
  static vec sums4(vec a, vec b, vec c, vec d) {
    const vec ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const vec cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
  }

  static void reduce_group(const vec *a, int32_t *y) {
    const vec lo = sums4(a[0], a[1], a[2], a[3]);
    const vec hi = sums4(a[4], a[5], a[6], a[7]);
    store(y, _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20),
                              _mm256_permute2x128_si256(lo, hi, 0x31)));
  }

  // y[s * ys + i] = (or +=) t[i * ts + s] for i, s < 8: an 8 by 8 tile
  // turned by unpacking pairs, then quads, then halves.
  static void put_tile(const int32_t *t, size_t ts, int32_t *y, size_t ys, bool add) {
    vec a[8], b[8];
    for (size_t i = 0; i < 8; i += 2) {
      const vec r0 = load(reinterpret_cast<const int16_t *>(t + i * ts));
      const vec r1 = load(reinterpret_cast<const int16_t *>(t + (i + 1) * ts));
      a[i] = _mm256_unpacklo_epi32(r0, r1);
      a[i + 1] = _mm256_unpackhi_epi32(r0, r1);
    }
    for (size_t i = 0; i < 8; i += 4) {
      b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
      b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
      b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
      b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
    }
    for (size_t s = 0; s < 4; s++) {
      vec lo = _mm256_permute2x128_si256(b[s], b[4 + s], 0x20);
      vec hi = _mm256_permute2x128_si256(b[s], b[4 + s], 0x31);
      int32_t *y_lo = y + s * ys, *y_hi = y + (s + 4) * ys;
      if (add) {
        lo = _mm256_add_epi32(lo, load(reinterpret_cast<const int16_t *>(y_lo)));
        hi = _mm256_add_epi32(hi, load(reinterpret_cast<const int16_t *>(y_hi)));
      }
      store(y_lo, lo);
      store(y_hi, hi);
    }
  }

  // The batched kernel's tile and passes, as in simd128.h.
  static constexpr size_t evals = lanes / 2;
  static vec load32(const int32_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
  }
  // vpbroadcastd from memory.
  static vec broadcast_pair(const int16_t *p) { return _mm256_set1_epi32(half::word_at(p)); }
  static vec broadcast_low(const int16_t *p) {
    return _mm256_set1_epi32(static_cast<uint16_t>(*p));
  }
  static vec set1(int32_t v) { return _mm256_set1_epi32(v); }
  static vec bit_xor(vec a, vec b) { return _mm256_xor_si256(a, b); }
  static vec bit_or(vec a, vec b) { return _mm256_or_si256(a, b); }
  static vec low_half_of(vec a) { return _mm256_srli_epi32(a, 16); }
  static vec high_half_of(vec a) { return _mm256_slli_epi32(a, 16); }
  static vec positive(vec a) { return _mm256_cmpgt_epi32(a, zero()); }
  static vec not_positive(vec a) { return _mm256_cmpgt_epi32(set1(1), a); }
  static uint32_t positive_bits(vec a) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(positive(a))));
  }
};

}  // namespace
}  // namespace halvo

#endif
