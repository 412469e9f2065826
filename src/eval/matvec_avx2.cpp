// The AVX2 variant: 256-bit vpmaddwd, 128-bit steps for rows of up to eight
// elements. Built with -mavx2 alone, the features its selection check
// guarantees.
#include "eval/ops_avx2.h"

#include "eval/matvec.h"
#include "eval/matvec_impl.h"

namespace halvo {

void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<avx2_ops>(w, x, y, rows, cols);
}

}  // namespace halvo
