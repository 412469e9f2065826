// The batched matrix-vector kernel: the sums of every row of one matrix with
// each of `count` input vectors, for evaluating several nonces in one pass
// over the weights. Input s is x[s*cols .. s*cols + cols), its sums go to
// y[s*rows .. s*rows + rows); each equals what matvec gives for that input
// alone. Bound at load by the same choice as matvec.
#ifndef HALVO_EVAL_BATCH_MATVEC_H
#define HALVO_EVAL_BATCH_MATVEC_H

#include <cstdint>

namespace halvo {

using batch_matvec_fn = void (*)(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                                 int32_t cols, int32_t count);

// The variant bound for this process.
void batch_matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t count);

// The variants themselves, each for a processor that passes its selection
// check.
void batch_matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count);
void batch_matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count);
void batch_matvec_avx512(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                         int32_t count);

}  // namespace halvo

#endif
