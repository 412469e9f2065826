// The 128-bit named operations that matvec.h and batched.h are written over:
// the baseline kernels' width, and the short-row width of the wider ones,
// each built with its own instruction set. Include after the intrinsics.
//
// Parameter: Isa, the including kernel file's level_isa (level_kernels.h),
// which names each copy's symbols after its level, with
//   masked_loads   whether the set has AVX-512's masked loads (BW and VL)
//   dpwssd(acc, a, b)  optionally, acc + madd(a, b) as one vpdpwssd
#ifndef HALVO_KERNELS_SIMD128_H
#define HALVO_KERNELS_SIMD128_H

#include <cstddef>
#include <cstdint>

namespace halvo {
namespace {

template <class Isa>
struct simd128 {
  using isa = Isa;
  using vec = __m128i;
  static constexpr size_t lanes = 8;
  static constexpr size_t group = 8;
  static constexpr bool masked_loads = Isa::masked_loads;
  // No software prefetches: not measured at this width.
  static constexpr size_t prefetch_from_bytes = SIZE_MAX;
  static constexpr size_t prefetch_ahead = 0;

  // The mask of a masked load of the first n elements, at any width.
  static constexpr uint32_t first_bits(size_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }

  static vec zero() { return _mm_setzero_si128(); }
  static vec load(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const vec *>(p)); }
  static vec load_aligned(const int16_t *p) {
    return _mm_load_si128(reinterpret_cast<const vec *>(p));
  }
  // Masked loads read only the selected elements and fault on no other.
  static vec load_first(const int16_t *p, size_t n) requires masked_loads {
    return _mm_maskz_loadu_epi16(static_cast<__mmask8>(first_bits(n)), p);
  }
  // Elements p[0..3], one in the low half of each 32-bit lane.
  static vec load_spread(const int16_t *p) {
    const vec v = _mm_loadl_epi64(reinterpret_cast<const vec *>(p));
    return _mm_unpacklo_epi16(v, v);
  }
  static int32_t pair(int16_t lo, int16_t hi) {
    return static_cast<int32_t>(static_cast<uint16_t>(lo) |
                                static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16);
  }
  static vec pairs(int16_t lo, int16_t hi) { return _mm_set1_epi32(pair(lo, hi)); }
  static void store(int32_t *y, vec a) { _mm_storeu_si128(reinterpret_cast<vec *>(y), a); }
  static vec madd(vec a, vec b) { return _mm_madd_epi16(a, b); }
  static vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
  static vec mask(vec a, vec m) { return _mm_and_si128(a, m); }

  static int32_t reduce(vec a) {
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4e));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xb1));
    return _mm_cvtsi128_si32(a);
  }

  // Transposing adds: four vectors in, their four sums in one vector out.
  static vec sums4(vec a, vec b, vec c, vec d) {
    const vec ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const vec cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
  }

  static void reduce_group(const vec *a, int32_t *y) {
    store(y, sums4(a[0], a[1], a[2], a[3]));
    store(y + 4, sums4(a[4], a[5], a[6], a[7]));
  }

  // y[s * ys + i] = (or +=) t[i * ts + s] for i, s < 8: four 4 by 4
  // quarters, each turned by unpacking pairs, then halves.
  static void put_tile(const int32_t *t, size_t ts, int32_t *y, size_t ys, bool add) {
    for (size_t qi = 0; qi < 8; qi += 4)
      for (size_t qs = 0; qs < 8; qs += 4) {
        vec r[4];
        for (size_t i = 0; i < 4; i++)
          r[i] = load(reinterpret_cast<const int16_t *>(t + (qi + i) * ts + qs));
        const vec a0 = _mm_unpacklo_epi32(r[0], r[1]), a1 = _mm_unpackhi_epi32(r[0], r[1]);
        const vec a2 = _mm_unpacklo_epi32(r[2], r[3]), a3 = _mm_unpackhi_epi32(r[2], r[3]);
        const vec c[4] = {_mm_unpacklo_epi64(a0, a2), _mm_unpackhi_epi64(a0, a2),
                          _mm_unpacklo_epi64(a1, a3), _mm_unpackhi_epi64(a1, a3)};
        for (size_t s = 0; s < 4; s++) {
          int32_t *out = y + (qs + s) * ys + qi;
          store(out,
                add ? _mm_add_epi32(c[s], load(reinterpret_cast<const int16_t *>(out))) : c[s]);
        }
      }
  }

  // The batched kernel's tile and passes over the pair-interleaved layout
  // (batched.h, batch_passes.h): 32-bit lanes, one evaluation each.
  static constexpr size_t evals = lanes / 2;
  static vec load32(const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const vec *>(p)); }
  // Elements p[0] and p[1] as one 32-bit value in every lane; p[0] alone,
  // the high halves zero, for a row's last odd element.
  static int32_t word_at(const int16_t *p) {
    int32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static vec broadcast_pair(const int16_t *p) { return _mm_set1_epi32(word_at(p)); }
  static vec broadcast_low(const int16_t *p) { return _mm_set1_epi32(static_cast<uint16_t>(*p)); }
  static vec set1(int32_t v) { return _mm_set1_epi32(v); }
  static vec bit_xor(vec a, vec b) { return _mm_xor_si128(a, b); }
  static vec bit_or(vec a, vec b) { return _mm_or_si128(a, b); }
  static vec low_half_of(vec a) { return _mm_srli_epi32(a, 16); }
  static vec high_half_of(vec a) { return _mm_slli_epi32(a, 16); }
  // All ones in each lane greater than 0 (less than 1), zero elsewhere.
  static vec positive(vec a) { return _mm_cmpgt_epi32(a, zero()); }
  static vec not_positive(vec a) { return _mm_cmpgt_epi32(set1(1), a); }
  static uint32_t positive_bits(vec a) {
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(positive(a))));
  }
};

}  // namespace
}  // namespace halvo

#endif
