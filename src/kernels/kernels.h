// The two kernels. The row kernel matvec: y[r] = sum over c of
// w[r*cols + c] * x[c], as wrapping 32-bit sums. The batched kernel
// batch_matvec: the same sums of one matrix with each of `count` inputs, for
// evaluating several nonces in one pass over the weights; input s is
// x[s*cols .. s*cols + cols), its sums go to y[s*rows .. s*rows + rows), each
// equal to what matvec gives for that input alone. One variant of each
// serves every call, both chosen by one decision while the library loads
// (variants.h).
#ifndef HALVO_KERNELS_KERNELS_H
#define HALVO_KERNELS_KERNELS_H

#include <cstdint>

namespace halvo {

using matvec_fn = void (*)(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                           int32_t cols);
using batch_matvec_fn = void (*)(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                                 int32_t cols, int32_t count);

// The variants bound for this process.
void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void batch_matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t count);

// The variants themselves, one kernels_<isa>.cpp each, reached through the
// variant table. Each runs only on a processor that passes its selection
// check.
void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void batch_matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count);
void batch_matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count);
void batch_matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                         int32_t count);

// Batched kernels beyond the variants' own, on vpdpwssd, one
// kernels_<isa>.cpp each; the batched evaluator's alone.
void batch_matvec_avx_vnni(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                           int32_t cols, int32_t count);
void batch_matvec_avx512_vnni(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                              int32_t cols, int32_t count);

}  // namespace halvo

#endif
