// The 512-bit named operations, the x86-64-v4 kernels' width, over the
// masked 256- and 128-bit layers for short rows. Parameter Isa as for
// simd128.h, with masked loads. Include after the intrinsics.
#ifndef HALVO_KERNELS_SIMD512_H
#define HALVO_KERNELS_SIMD512_H

#include <cstddef>
#include <cstdint>

#include "kernels/simd256.h"

namespace halvo {
namespace {

template <class Isa>
struct simd512 {
  using isa = Isa;
  using vec = __m512i;
  using half = simd256<Isa>;
  static constexpr size_t lanes = 32;
  static constexpr size_t group = 8;
  static constexpr bool masked_loads = Isa::masked_loads;
  static_assert(masked_loads, "every instruction set with 512-bit vectors has masked loads");
  // The hardware prefetchers follow the eight bands; software prefetches
  // only add instructions.
  static constexpr size_t prefetch_from_bytes = SIZE_MAX;
  static constexpr size_t prefetch_ahead = 0;

  static vec zero() { return _mm512_setzero_si512(); }
  static vec load(const int16_t *p) { return _mm512_loadu_si512(p); }
  static vec load_aligned(const int16_t *p) { return _mm512_load_si512(p); }
  static vec load_first(const int16_t *p, size_t n) {
    return _mm512_maskz_loadu_epi16(static_cast<__mmask32>(half::half::first_bits(n)), p);
  }
  // Elements p[0..15], one in the low half of each 32-bit lane.
  static vec load_spread(const int16_t *p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
  }
  static vec pairs(int16_t lo, int16_t hi) { return _mm512_set1_epi32(half::half::pair(lo, hi)); }
  static void store(int32_t *y, vec a) { _mm512_storeu_si512(y, a); }
  static vec madd(vec a, vec b) { return _mm512_madd_epi16(a, b); }
  static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
  static vec mask(vec a, vec m) { return _mm512_and_si512(a, m); }
  // a + b in the first n int32 lanes, a in the others; and a with its first
  // n int32 lanes zero: the two rows' shares of a vector that spans both.
  static vec add_first(vec a, vec b, size_t n) {
    return _mm512_mask_add_epi32(a, static_cast<__mmask16>(half::half::first_bits(n)), a, b);
  }
  static vec drop_first(vec a, size_t n) {
    return _mm512_maskz_mov_epi32(static_cast<__mmask16>(~half::half::first_bits(n)), a);
  }

  static int32_t reduce(vec a) {
    return half::reduce(
        _mm256_add_epi32(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1)));
  }

  // Transposing adds within each 128-bit quarter: per quarter, the partial
  // sums of a, b, c and d.
  static vec sums4(vec a, vec b, vec c, vec d) {
    const vec ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
    const vec cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  }

  // Quarters 0 and 2 of a and b, plus quarters 1 and 3: each pair of
  // neighbouring quarters folded into one.
  static vec fold_quarters(vec a, vec b) {
    return _mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x88), _mm512_shuffle_i32x4(a, b, 0xdd));
  }

  static void reduce_group(const vec *a, int32_t *y) {
    const vec q = fold_quarters(sums4(a[0], a[1], a[2], a[3]), sums4(a[4], a[5], a[6], a[7]));
    half::store(y, _mm512_castsi512_si256(fold_quarters(q, q)));
  }

  static void put_tile(const int32_t *t, size_t ts, int32_t *y, size_t ys, bool add) {
    half::put_tile(t, ts, y, ys, add);
  }

  // The batched kernel's tile and passes, as in simd128.h.
  static constexpr size_t evals = lanes / 2;
  static vec load32(const int32_t *p) { return _mm512_loadu_si512(p); }
  // A broadcast that vpdpwssd takes as its memory operand ({1to16}).
  static vec broadcast_pair(const int16_t *p) { return _mm512_set1_epi32(half::half::word_at(p)); }
  static vec broadcast_low(const int16_t *p) {
    return _mm512_set1_epi32(static_cast<uint16_t>(*p));
  }
  static vec set1(int32_t v) { return _mm512_set1_epi32(v); }
  static vec bit_xor(vec a, vec b) { return _mm512_xor_si512(a, b); }
  static vec bit_or(vec a, vec b) { return _mm512_or_si512(a, b); }
  static vec low_half_of(vec a) { return _mm512_srli_epi32(a, 16); }
  static vec high_half_of(vec a) { return _mm512_slli_epi32(a, 16); }
  static vec ones_where(__mmask16 k) { return _mm512_maskz_mov_epi32(k, set1(-1)); }
  static vec positive(vec a) { return ones_where(_mm512_cmpgt_epi32_mask(a, zero())); }
  static vec not_positive(vec a) { return ones_where(_mm512_cmpgt_epi32_mask(set1(1), a)); }
  static uint32_t positive_bits(vec a) { return _mm512_cmpgt_epi32_mask(a, zero()); }
};

}  // namespace
}  // namespace halvo

#endif
