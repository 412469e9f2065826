// The baseline variant: 128-bit pmaddwd, which every x86-64 processor has.
#include "eval/ops_sse2.h"

#include "eval/matvec.h"
#include "eval/matvec_impl.h"

namespace halvo {

void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<sse2_ops>(w, x, y, rows, cols);
}

}  // namespace halvo
