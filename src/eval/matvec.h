// The matrix-vector kernel: y[r] = sum over c of w[r*cols + c] * x[c], as
// wrapping 32-bit sums. One of three variants serves every call; which one
// is decided once, while the library loads.
#ifndef HALVO_EVAL_MATVEC_H
#define HALVO_EVAL_MATVEC_H

#include <cstdint>

namespace halvo {

using matvec_fn = void (*)(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                           int32_t cols);

// The variant bound for this process.
void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);

// The variants themselves, for the binding, tests and benchmarks. Each runs
// only on a processor that passes its selection check.
void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);

}  // namespace halvo

#endif
