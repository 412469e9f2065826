// The AVX2 variant of the batched kernel, built with -mavx2 alone.
#include "eval/ops_avx2.h"

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"

namespace halvo {

// Two inputs per pass: eight accumulators, four rows of weights and an
// input fill the sixteen registers.
void batch_matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<avx2_ops, 2>(w, x, y, rows, cols, count);
}

}  // namespace halvo
