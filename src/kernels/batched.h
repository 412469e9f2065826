// The batched kernel batch_matvec's algorithm, written once over the layers
// of operations of simd{128,256,512}.h and instantiated by each
// kernels_<level>.cpp; internal linkage, as matvec.h.
//
// A register tile: R rows of the matrix against G vectors of evaluations
// (V::evals each) in the pair-interleaved layout of kernels.h. Per pair of
// columns the tile loads its G input vectors once, broadcasts each row's
// pair of weights straight from the matrix as one 32-bit value, and adds
// R * G products of pairs, one accumulator each; the accumulators leave as
// whole vectors, each one row's sums for V::evals evaluations, with no
// horizontal reduction anywhere. The weights are read in place, row after
// row, each row's pair at its own address: nothing is read before a row's
// start or past its end, an odd last column included (its one element is
// broadcast alone, the high halves zero).
//
// What limits it: the multiply-add ports. Per column pair a tile issues
// G + R loads (G vectors, R broadcasts) against R * G multiply-adds, and
// R * G accumulators are as many independent chains, more than the
// instruction's latency times its issue rate; the tile sizes of each
// kernels_<level>.cpp fill the register file with accumulators to that end.
// The tile's loops are unrolled by templates over constant indices, so that
// every accumulator is a register of its own (left to the compiler, gcc 12
// keeps an array of them in memory).
#ifndef HALVO_KERNELS_BATCHED_H
#define HALVO_KERNELS_BATCHED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/kernels.h"

namespace halvo {
namespace {

// f(integral_constant<0>) ... f(integral_constant<N - 1>), written out.
template <size_t N, class F>
[[gnu::always_inline]] inline void unrolled(F &&f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>{}), ...);
  }
  (std::make_index_sequence<N>{});
}

// f(integral_constant<n>) for a run-time 1 <= n <= N.
template <size_t N, class F>
[[gnu::always_inline]] inline void with_count(size_t n, F &&f) {
  if constexpr (N > 0) {
    if (n == N) return f(std::integral_constant<size_t, N>{});
    with_count<N - 1>(n, f);
  }
}

// acc + madd(a, b): one vpdpwssd where the instruction set has it, which
// wraps exactly as vpmaddwd followed by vpaddd does; never the saturating
// vpdpwssds, which gives other sums.
template <class V>
[[gnu::always_inline]] inline typename V::vec madd_add(typename V::vec acc, typename V::vec a,
                                                       typename V::vec b) {
  if constexpr (requires { V::isa::dpwssd(acc, a, b); })
    return V::isa::dpwssd(acc, a, b);
  else
    return V::add(acc, V::madd(a, b));
}

// y[r * width + e] for the tile's rows r < R (w's rows, `cols` apart) and
// its evaluations e < G * V::evals (from x's and y's first lane on). The
// accumulators are the parameters of one function, accumulator i holding
// row i / G and vector i % G: separate values the compiler keeps in
// registers, where it keeps an array of them in memory.
//
// Each pair also asks for 8 bytes of the next band's weights, so that they
// come a line at a time while this band is worked, never as a burst of
// requests at a band's start that the tile's own loads from L2 wait behind.
// The first half of the pairs walks a row from ahead0, the second half one
// from ahead1: 8 bytes a pair over half the pairs is a row of cols
// elements, its last request short of the row's end.
template <class V, size_t R, size_t G>
[[gnu::noinline]] void batch_tile(const int16_t *w, size_t cols, const int32_t *x, size_t width,
                                  int32_t *y, const char *ahead0, const char *ahead1) {
  using vec = typename V::vec;
  constexpr size_t E = V::evals;
  const size_t pairs = cols / 2;
  [&]<size_t... I>(std::index_sequence<I...>) {
    // Nothing refers to the accumulators but these expressions: one
    // captured by reference is kept in memory.
    const auto run = [&](auto... acc) __attribute__((always_inline)) {
      vec in[G];
      // A last odd column first: after the loop, gcc 12 keeps a copy of
      // every accumulator in memory at each step.
      if (cols % 2) {
        const int32_t *last = x + pairs * width;
        unrolled<G>([&](auto g) { in[g] = V::load32(last + g * E); });
        ((acc = madd_add<V>(acc, in[I % G], V::broadcast_low(w + I / G * cols + cols - 1))), ...);
      }
      const int16_t *row = w;
      const int32_t *in_at = x;
      // Each half ends on the row's address: no count of its own, one
      // instruction fewer a pair.
      for (int half = 0; half < 2; half++) {
        const int16_t *const stop = w + 2 * (half ? pairs : pairs / 2);
        for (const char *at = half ? ahead1 : ahead0; row != stop;
             row += 2, in_at += width, at += 8) {
          __builtin_prefetch(at, 0, 2);
          unrolled<G>([&](auto g) { in[g] = V::load32(in_at + g * E); });
          ((acc = madd_add<V>(acc, in[I % G], V::broadcast_pair(row + I / G * cols))), ...);
        }
      }
      (V::store(y + I / G * width + I % G * E, acc), ...);
    };
    run((static_cast<void>(I), V::zero())...);
  }
  (std::make_index_sequence<R * G>{});
}

// R rows against every evaluation, G vectors of them at a time: the rows'
// weights stay near across the tiles. The next band's `next_rows` rows
// follow this band's in memory; tile t asks for its rows 2t and 2t + 1, and
// those past what the tiles cover are asked for at once. A request that
// would reach past the matrix's `end` asks for this band's first row, in
// cache, instead.
template <class V, size_t R, size_t G>
void batch_band(const int16_t *w, size_t cols, const int32_t *x, size_t width, int32_t *y,
                size_t next_rows, uintptr_t end) {
  constexpr size_t E = V::evals;
  const size_t vectors = width / E, tiles = (vectors + G - 1) / G;
  const uintptr_t next = reinterpret_cast<uintptr_t>(w + R * cols);
  const uintptr_t row_bytes = cols * sizeof(int16_t), span = 8 * (cols / 2 - cols / 4);
  const auto ahead = [&](size_t i) {
    const uintptr_t at = next + i * row_bytes;
    return reinterpret_cast<const char *>(
        i < next_rows && at + span <= end ? at : reinterpret_cast<uintptr_t>(w));
  };
  for (size_t i = 2 * tiles; i < next_rows; i++)
    for (uintptr_t at = next + i * row_bytes; at < end && at < next + (i + 1) * row_bytes; at += 64)
      __builtin_prefetch(reinterpret_cast<const void *>(at), 0, 2);
  size_t v = 0;
  for (; v + G <= vectors; v += G)
    batch_tile<V, R, G>(w, cols, x + v * E, width, y + v * E, ahead(v / G * 2),
                        ahead(v / G * 2 + 1));
  with_count<G - 1>(vectors - v, [&](auto g) {
    batch_tile<V, R, g>(w, cols, x + v * E, width, y + v * E, ahead(v / G * 2),
                        ahead(v / G * 2 + 1));
  });
}

// Parameters: a layer of operations V (simd*.h), its instruction-set tag
// V::isa, whose dpwssd, where it has one, is acc + madd(a, b) in one
// instruction; R rows by G vectors, the tile.
template <class V, size_t R, size_t G>
void batch_blocked(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                   int32_t width) {
  static_assert(kBatchQuantum % V::evals == 0);
  if (rows <= 0 || width <= 0) return;
  const size_t m = static_cast<size_t>(rows), k = static_cast<size_t>(width);
  if (cols <= 0) {
    for (size_t i = 0; i < m * k; i++) y[i] = 0;
    return;
  }
  const size_t n = static_cast<size_t>(cols);
  // The next band's weights are asked for while a band is worked, as R short
  // streams at a time are more than the hardware's prefetch follows from
  // the first misses on.
  const uintptr_t end = reinterpret_cast<uintptr_t>(w + m * n);
  size_t r = 0;
  for (; r + R <= m; r += R)
    batch_band<V, R, G>(w + r * n, n, x, k, y + r * k, std::min(m - r - R, R), end);
  with_count<R - 1>(
      m - r, [&](auto left) { batch_band<V, left, G>(w + r * n, n, x, k, y + r * k, 0, end); });
}

}  // namespace
}  // namespace halvo

#endif
