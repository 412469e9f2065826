// The baseline variant: 128-bit pmaddwd, which every x86-64 processor has.
#include <emmintrin.h>

#include "eval/matvec.h"
#include "eval/matvec_impl.h"

#if defined(__AVX__)
#error "the baseline variant must be compiled for the x86-64 baseline"
#endif

namespace halvo {
namespace {

struct sse2 {
  using vec = __m128i;
  static constexpr size_t lanes = 8;
  static constexpr size_t group = 4;
  static constexpr bool masked_loads = false;

  static vec zero() { return _mm_setzero_si128(); }
  static vec load(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const vec *>(p)); }
  static vec madd(vec a, vec b) { return _mm_madd_epi16(a, b); }
  static vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
  static vec mask(vec a, vec m) { return _mm_and_si128(a, m); }

  static int32_t reduce(vec a) {
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4e));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xb1));
    return _mm_cvtsi128_si32(a);
  }

  // Transposing adds: four vectors in, their four sums out in one vector.
  static vec sums4(vec a, vec b, vec c, vec d) {
    const vec ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const vec cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
  }

  static void reduce_group(const vec *a, int32_t *y) {
    _mm_storeu_si128(reinterpret_cast<vec *>(y), sums4(a[0], a[1], a[2], a[3]));
  }
};

}  // namespace

void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<sse2>(w, x, y, rows, cols);
}

}  // namespace halvo
