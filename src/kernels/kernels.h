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

// In the order of preference: a processor runs the last level whose check
// it passes (variants.h). AVX-VNNI's 256-bit vpdpwssd comes before
// x86-64-v4, whose 512-bit vpmaddwd beats it at twice its width.
enum class level { baseline, avx2, avx_vnni, x86_64_v4, avx512_vnni };

// The kernels' types: every kernel of a kind is one of these.
using matvec_kernel = void(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                           int32_t cols);
// x: (cols + 1) / 2 runs of `width` lanes; y: rows runs of `width` sums.
// rows <= 0 or width <= 0: nothing is read or written; cols <= 0: the sums
// are 0.
using batch_matvec_kernel = void(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,
                                 int32_t cols, int32_t width);

// The batched evaluator's passes over the same layout, at the batched
// kernel's width. For each row pair p of `rows` sums (the last one alone
// where rows is odd), `out` run p gets the lanes of the next kernel's input:
//   gate:  the signs of y1 times those of y2 (the gate of each evaluation)
//   signs: the signs of y (the new state)
// positives: bits[r * ((width + 63) / 64) + c] bit b = (y[r * width + 64c + b] > 0),
// bits of lanes past width 0.
using batch_gate_kernel = void(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                               int32_t width);
using batch_signs_kernel = void(const int32_t *y, int32_t *out, int32_t rows, int32_t width);
using batch_positives_kernel = void(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width);

using matvec_fn = matvec_kernel *;
using batch_matvec_fn = batch_matvec_kernel *;
using batch_gate_fn = batch_gate_kernel *;
using batch_signs_fn = batch_signs_kernel *;
using batch_positives_fn = batch_positives_kernel *;

// A batched kernel and the evaluator's passes at its width, bound together.
struct batch_kernel_entry {
  batch_matvec_fn kernel;
  batch_gate_fn gate;
  batch_signs_fn signs;
  batch_positives_fn positives;
};

// The levels as types, whose names the kernels' symbols carry, so that
// every instruction of a level's kernels shows whose it is.
template <level L>
struct level_type {
  static constexpr level id = L;
};
namespace levels {
struct baseline : level_type<level::baseline> {};
struct avx2 : level_type<level::avx2> {};
struct avx_vnni : level_type<level::avx_vnni> {};
struct x86_64_v4 : level_type<level::x86_64_v4> {};
struct avx512_vnni : level_type<level::avx512_vnni> {};
}  // namespace levels

// A level's kernels, declared here once for every level and defined by its
// kernels_<level>.cpp (level_kernels.h). Each runs only on a processor that
// passes its level's check. The VNNI levels define no row kernel: they run
// that of the level they extend. Emulated: the tests' build of the same
// source over emulated intrinsics, which runs on any processor.
template <class Level, bool Emulated = false>
struct level_kernels {
  static matvec_kernel matvec;
  static batch_matvec_kernel batch_matvec;
  static batch_gate_kernel gate;
  static batch_signs_kernel signs;
  static batch_positives_kernel positives;
  static constexpr batch_kernel_entry batched{batch_matvec, gate, signs, positives};
};

// The kernels bound for this process.
matvec_kernel matvec;
batch_matvec_kernel batch_matvec;

}  // namespace halvo

#endif
