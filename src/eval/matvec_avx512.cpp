// The x86-64-v4 variant: 512-bit vpmaddwd, with masked loads for the ends of
// rows. Built for the whole x86-64-v4 level, which its selection check
// guarantees.
#include "eval/ops_avx512.h"

#include "eval/matvec.h"
#include "eval/matvec_impl.h"

namespace halvo {

#if defined(HALVO_AVX512_EMULATED)
void matvec_avx512_emulated(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                            int32_t cols) {
  matvec_blocked<avx512>(w, x, y, rows, cols);
}
#else
void matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<avx512>(w, x, y, rows, cols);
}
#endif

}  // namespace halvo
