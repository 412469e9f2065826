// The AVX2 variant of the batched kernel, built with -mavx2 alone.
#include <immintrin.h>

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"
#include "eval/matvec_ops256.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 variant must be compiled with -mavx2 and nothing more"
#endif

namespace halvo {
namespace {
struct avx2_isa;
}  // namespace

// Two inputs per pass: eight accumulators, four rows of weights and an
// input fill the sixteen registers.
void batch_matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<ops256<avx2_isa>, 2>(w, x, y, rows, cols, count);
}

}  // namespace halvo
