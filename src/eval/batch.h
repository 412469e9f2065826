// The batched kernel batch_matvec's algorithm, written once over the same
// layers of operations as matvec.h and instantiated beside it by each
// kernels_<isa>.cpp; internal linkage, as there.
//
// A block of four rows is multiplied against every input before the next
// block is read, S inputs at a time: each load of weights then serves S
// inputs and each load of an input four rows, in 4 * S accumulators that
// stay in registers. The weights pass through memory once for all the
// inputs; the block's later passes find it in L1, and each pass prefetches
// its share of the next block, so that the wait for memory overlaps the
// arithmetic.
//
// Parameters: a layer of operations V as for matvec.h, with a group of
// eight, and S, the inputs per pass.
#ifndef HALVO_EVAL_BATCH_H
#define HALVO_EVAL_BATCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "eval/matvec.h"

namespace halvo {
namespace {

// The end of each row when its length is not a multiple of the width: the
// last `rem` elements take a partial vector. Without masked loads that is
// the vector that ends with the row, and `keep` selects the lanes of each
// input that belong to it.
//
// Rows are read from their first element, aligned or not: with each load of
// weights serving several inputs, the loads that split cache lines cost
// less than a partial vector at the head of every row would.
template <class V>
struct batch_tail {
  size_t rem;
  typename V::vec keep;
};

template <class V>
batch_tail<V> batch_tail_of(size_t cols) {
  batch_tail<V> t{cols % V::lanes, V::zero()};
  if constexpr (!V::masked_loads) {
    if (t.rem) t.keep = last_lanes<V>(t.rem);
  }
  return t;
}

// acc[s][i] += row i of w times input s over the rows' last partial
// vector.
template <class V, size_t R, size_t S>
void batch_tail_step(typename V::vec (&acc)[S][R], const int16_t *w, const int16_t *x, size_t cols,
                     const batch_tail<V> &tail) {
  using vec = typename V::vec;
  const size_t at = V::masked_loads ? cols - tail.rem : cols - V::lanes;
  vec wv[R];
  for (size_t i = 0; i < R; i++) {
    if constexpr (V::masked_loads)
      wv[i] = V::load_first(w + i * cols + at, tail.rem);
    else
      wv[i] = V::load(w + i * cols + at);
  }
  for (size_t s = 0; s < S; s++) {
    vec xv;
    if constexpr (V::masked_loads)
      xv = V::load_first(x + s * cols + at, tail.rem);
    else
      xv = V::mask(V::load(x + s * cols + at), tail.keep);
    for (size_t i = 0; i < R; i++) acc[s][i] = V::add(acc[s][i], V::madd(wv[i], xv));
  }
}

// y[s * rows + i] = the sum of parts[s][i], for R = 4 rows at a time of two
// inputs through one group reduction, or for one row.
template <class V, size_t R, size_t S>
void batch_reduce(const int32_t (&parts)[S][R][V::lanes / 2], int32_t *y, size_t rows) {
  using vec = typename V::vec;
  static_assert(V::group == 8 && (R == 4 || R == 1));
  const auto load = [&](size_t s, size_t i) {
    return V::load(reinterpret_cast<const int16_t *>(parts[s][i]));
  };
  if constexpr (R == 1) {
    for (size_t s = 0; s < S; s++) y[s * rows] = V::reduce(load(s, 0));
  } else {
    for (size_t s = 0; s < S; s += 2) {
      vec g[8];
      for (size_t i = 0; i < 4; i++) {
        g[i] = load(s, i);
        g[4 + i] = s + 1 < S ? load(s + 1, i) : V::zero();
      }
      int32_t sums[8];
      V::reduce_group(g, sums);
      std::memcpy(y + s * rows, sums, 4 * sizeof(int32_t));
      if (s + 1 < S) std::memcpy(y + (s + 1) * rows, sums + 4, 4 * sizeof(int32_t));
    }
  }
}

// Keeps v in a register where the compiler would rather fold its load into
// each use: gcc 12 reloads every row of weights for every input, which
// makes the loads, not the arithmetic, the limit.
template <class vec>
void batch_in_register(vec &v) {
  constexpr bool native = !std::is_class_v<vec> && !std::is_union_v<vec>;
  if constexpr (native && sizeof(vec) == 16) __asm__("" : "+x"(v));
#if defined(__AVX__)
  if constexpr (native && sizeof(vec) == 32) __asm__("" : "+x"(v));
#endif
#if defined(__AVX512F__)
  if constexpr (native && sizeof(vec) == 64) __asm__("" : "+v"(v));
#endif
}

// Rows [0, R) of w against inputs [0, S) of x.
template <class V, size_t R, size_t S>
void batch_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                const batch_tail<V> &tail) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  vec acc[S][R];
  for (size_t s = 0; s < S; s++)
    for (size_t i = 0; i < R; i++) acc[s][i] = V::zero();
  // The partial vector comes first: where a loop's accumulators feed
  // arithmetic after it, gcc 12 copies each of them to another register at
  // every step, a third more instructions in the loop.
  if (tail.rem) batch_tail_step<V, R, S>(acc, w, x, cols, tail);
  const size_t end = cols - tail.rem;
  for (size_t k = 0; k < end; k += L) {
    vec wv[R];
    for (size_t i = 0; i < R; i++) {
      wv[i] = V::load(w + i * cols + k);
      batch_in_register(wv[i]);
    }
    for (size_t s = 0; s < S; s++) {
      const vec xv = V::load(x + s * cols + k);
      for (size_t i = 0; i < R; i++) acc[s][i] = V::add(acc[s][i], V::madd(wv[i], xv));
    }
  }
  // For the same reason the sums leave the registers through memory.
  alignas(64) int32_t parts[S][R][L / 2];
  for (size_t s = 0; s < S; s++)
    for (size_t i = 0; i < R; i++) V::store(parts[s][i], acc[s][i]);
  batch_reduce<V, R, S>(parts, y, rows);
}

// The last count < S inputs.
template <class V, size_t R, size_t S>
void batch_last_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                     const batch_tail<V> &tail, size_t count) {
  if constexpr (S > 1) {
    if (count < S) return batch_last_pass<V, R, S - 1>(w, x, y, rows, cols, tail, count);
  }
  batch_pass<V, R, S>(w, x, y, rows, cols, tail);
}

// Rows [0, R) against every input. Each pass first asks for its share of
// the cache lines of `next`, the block that follows, unless that is null:
// spread over the block's arithmetic, the requests keep memory busy without
// crowding its queues.
template <class V, size_t R, size_t S>
void batch_block(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                 size_t count, const batch_tail<V> &tail, const int16_t *next) {
  const size_t passes = (count + S - 1) / S, last = R * cols - 1;
  // Every 32nd element, and the last, meet every line of the block.
  const size_t lines = next != nullptr ? last / 32 + 2 : 0, share = (lines + passes - 1) / passes;
  size_t s = 0, l = 0;
  for (size_t p = 0; p < passes; p++, s += S) {
    for (const size_t end = std::min(l + share, lines); l < end; l++)
      __builtin_prefetch(next + std::min(32 * l, last), 0, 2);
    if (s + S <= count)
      batch_pass<V, R, S>(w, x + s * cols, y + s * rows, rows, cols, tail);
    else
      batch_last_pass<V, R, S>(w, x + s * cols, y + s * rows, rows, cols, tail, count - s);
  }
}

template <class V, size_t S>
void batch_blocked(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                   int32_t count) {
  constexpr size_t R = 4;
  if (rows <= 0 || count <= 0) return;
  const size_t m = static_cast<size_t>(rows), k = static_cast<size_t>(count);
  if (cols <= 0) {
    for (size_t i = 0; i < m * k; i++) y[i] = 0;
    return;
  }
  const size_t n = static_cast<size_t>(cols);
  if constexpr (requires { typename V::half; }) {
    if (n < V::lanes) return batch_blocked<typename V::half, S>(w, x, y, rows, cols, count);
  }
  if (!V::masked_loads && n < V::lanes) {
    for (size_t s = 0; s < k; s++) scalar_rows<V>(w, x + s * n, y + s * m, m, n);
    return;
  }
  const batch_tail<V> tail = batch_tail_of<V>(n);
  size_t r = 0;
  for (; r + R <= m; r += R) {
    // The next block's rows, as far as they lie inside the matrix.
    const int16_t *next = r + 2 * R <= m ? w + (r + R) * n : nullptr;
    batch_block<V, R, S>(w + r * n, x, y + r, m, n, k, tail, next);
  }
  for (; r < m; r++) batch_block<V, 1, S>(w + r * n, x, y + r, m, n, k, tail, nullptr);
}

}  // namespace
}  // namespace halvo

#endif
