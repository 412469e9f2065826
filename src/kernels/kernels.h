// The two kernels. The row kernel matvec: y[r] = sum over c of
// w[r*cols + c] * x[c], as wrapping 32-bit sums. The batched kernel
// batch_matvec: the same sums of one matrix with each of `width`
// evaluations' inputs, for evaluating several nonces in one pass over the
// weights, in the pair-interleaved layout below. One kernel of each serves
// every call, both those of the level chosen while the library loads
// (variants.h).
//
// The pair-interleaved layout of `width` evaluations (a multiple of
// kBatchQuantum): a vector of `cols` 16-bit elements per evaluation becomes
// (cols + 1) / 2 runs of `width` 32-bit lanes; lane s of run p holds
// evaluation s's elements 2p (low half) and 2p + 1 (high half). A last odd
// element's high half is multiplied by nothing and may hold anything. Sums
// lie row after row: y[r * width + s] is row r's sum for evaluation s.
#ifndef HALVO_KERNELS_KERNELS_H
#define HALVO_KERNELS_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace halvo {

// Evaluations a batched layout holds come in multiples of this: one 512-bit
// vector of 32-bit lanes.
inline constexpr int32_t kBatchQuantum = 16;

using matvec_fn = void (*)(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                           int32_t cols);
// x: (cols + 1) / 2 runs of `width` lanes; y: rows runs of `width` sums.
// rows <= 0 or width <= 0: nothing is read or written; cols <= 0: the sums
// are 0.
using batch_matvec_fn = void (*)(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,
                                 int32_t cols, int32_t width);

// The batched evaluator's passes over the same layout, at the batched
// kernel's width. For each row pair p of `rows` sums (the last one alone
// where rows is odd), `out` run p gets the lanes of the next kernel's input:
//   gate:  the signs of y1 times those of y2 (the gate of each evaluation)
//   signs: the signs of y (the new state)
// positives: bits[r * ((width + 63) / 64) + c] bit b = (y[r * width + 64c + b] > 0),
// bits of lanes past width 0.
using batch_gate_fn = void (*)(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                               int32_t width);
using batch_signs_fn = void (*)(const int32_t *y, int32_t *out, int32_t rows, int32_t width);
using batch_positives_fn = void (*)(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width);

// The kernels bound for this process.
void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void batch_matvec(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t width);

// The row kernels, one kernels_<level>.cpp each, reached through the table
// of kernel sets. Each runs only on a processor that passes its level's
// check.
void matvec_baseline(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_x86_64_v4(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);

// The batched kernels and their passes, one set per kernels_<level>.cpp.
#define HALVO_BATCH_SET(isa)                                                              \
  void batch_matvec_##isa(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,   \
                          int32_t cols, int32_t width);                                   \
  void batch_gate_##isa(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows, \
                        int32_t width);                                                   \
  void batch_signs_##isa(const int32_t *y, int32_t *out, int32_t rows, int32_t width);    \
  void batch_positives_##isa(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width);
HALVO_BATCH_SET(baseline)
HALVO_BATCH_SET(avx2)
HALVO_BATCH_SET(avx_vnni)
HALVO_BATCH_SET(x86_64_v4)
HALVO_BATCH_SET(avx512_vnni)

}  // namespace halvo

#endif
