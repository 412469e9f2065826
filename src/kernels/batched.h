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
template <class V, size_t R, size_t G>
[[gnu::noinline]] void batch_tile(const int16_t *w, size_t cols, const int32_t *x, size_t width,
                                  int32_t *y) {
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
      for (size_t p = 0; p < pairs; p++, row += 2, in_at += width) {
        unrolled<G>([&](auto g) { in[g] = V::load32(in_at + g * E); });
        ((acc = madd_add<V>(acc, in[I % G], V::broadcast_pair(row + I / G * cols))), ...);
      }
      (V::store(y + I / G * width + I % G * E, acc), ...);
    };
    run((static_cast<void>(I), V::zero())...);
  }
  (std::make_index_sequence<R * G>{});
}

// R rows against every evaluation, G vectors of them at a time: the rows'
// weights stay in L1 across the tiles.
template <class V, size_t R, size_t G>
void batch_band(const int16_t *w, size_t cols, const int32_t *x, size_t width, int32_t *y) {
  constexpr size_t E = V::evals;
  const size_t vectors = width / E;
  size_t v = 0;
  for (; v + G <= vectors; v += G) batch_tile<V, R, G>(w, cols, x + v * E, width, y + v * E);
  with_count<G - 1>(vectors - v,
                    [&](auto g) { batch_tile<V, R, g>(w, cols, x + v * E, width, y + v * E); });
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
  // A band's rows lie in one run of memory; the next band's is asked for
  // into L2 while this one is worked, as R short streams at a time are more
  // than the hardware's prefetch follows from the first misses on. By
  // address: the last band's request would point past the matrix.
  const uintptr_t end = reinterpret_cast<uintptr_t>(w + m * n);
  size_t r = 0;
  for (; r + R <= m; r += R) {
    const uintptr_t next = reinterpret_cast<uintptr_t>(w + (r + R) * n);
    for (uintptr_t at = next; at < end && at < next + R * n * sizeof(int16_t); at += 64)
      __builtin_prefetch(reinterpret_cast<const void *>(at), 0, 2);
    batch_band<V, R, G>(w + r * n, n, x, k, y + r * k);
  }
  with_count<R - 1>(m - r,
                    [&](auto left) { batch_band<V, left, G>(w + r * n, n, x, k, y + r * k); });
}

}  // namespace
}  // namespace halvo

#endif
