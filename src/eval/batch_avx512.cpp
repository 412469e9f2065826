// The x86-64-v4 variant of the batched kernel, with masked loads for the
// ends of rows.
#if defined(HALVO_AVX512_EMULATED)
#include "avx512_emulation.h"
#else
// gcc 12's AVX-512 headers trip its own uninitialised-variable warnings
// through their _mm512_undefined_* helpers.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "the x86-64-v4 variant must be compiled with -march=x86-64-v4"
#endif
#endif

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"
#include "eval/matvec_ops512.h"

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
