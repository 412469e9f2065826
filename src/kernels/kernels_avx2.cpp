// The AVX2 kernels: 256-bit vpmaddwd, 128-bit steps for rows of up to eight
// elements. Built with -mavx2 alone, the features its selection check
// guarantees.
#include "kernels/intrinsics.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 kernels must be compiled with -mavx2 and nothing more"
#endif

#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/matvec.h"
#include "kernels/simd256.h"

namespace halvo {
namespace {

struct avx2_isa {
  static constexpr bool masked_loads = false;
};
using avx2 = simd256<avx2_isa>;

}  // namespace

void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<avx2>(w, x, y, rows, cols);
}

// Eight inputs per pass: eight accumulators, the row's vector and a
// product take ten of the sixteen registers (twelve inputs, which fit,
// ran no faster).
void batch_matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<avx2, 8>(w, x, y, rows, cols, count);
}

}  // namespace halvo
