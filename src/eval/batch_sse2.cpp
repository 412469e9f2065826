// The baseline variant of the batched kernel.
#include "eval/ops_sse2.h"

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"

namespace halvo {

void batch_matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<sse2_ops, 2>(w, x, y, rows, cols, count);
}

}  // namespace halvo
