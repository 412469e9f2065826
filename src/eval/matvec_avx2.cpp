// The AVX2 variant: 256-bit vpmaddwd. Built with -mavx2 alone, the features
// its selection check guarantees.
#include <immintrin.h>

#include "eval/matvec.h"
#include "eval/matvec_impl.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 variant must be compiled with -mavx2 and nothing more"
#endif

namespace halvo {
namespace {

struct avx2 {
  using vec = __m256i;
  static constexpr size_t lanes = 16;
  static constexpr size_t group = 8;
  static constexpr bool masked_loads = false;

  static vec zero() { return _mm256_setzero_si256(); }
  static vec load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const vec *>(p)); }
  static vec madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
  static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  static vec mask(vec a, vec m) { return _mm256_and_si256(a, m); }

  static int32_t reduce(vec a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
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
    const vec s = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20),
                                   _mm256_permute2x128_si256(lo, hi, 0x31));
    _mm256_storeu_si256(reinterpret_cast<vec *>(y), s);
  }
};

}  // namespace

void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<avx2>(w, x, y, rows, cols);
}

}  // namespace halvo
