// The x86-64-v4 variant of the batched kernel, with masked loads for the
// ends of rows.
#include "eval/ops_avx512.h"

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"

namespace halvo {

// Four inputs per pass: sixteen accumulators of the thirty-two registers.
#if defined(HALVO_AVX512_EMULATED)
void batch_matvec_avx512_emulated(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                                  int32_t cols, int32_t count) {
  batch_blocked<avx512, 4>(w, x, y, rows, cols, count);
}
#else
void batch_matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                         int32_t count) {
  batch_blocked<avx512, 4>(w, x, y, rows, cols, count);
}
#endif

}  // namespace halvo
