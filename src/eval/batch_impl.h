// The batched matrix-vector routine, written once over the op layers of
// matvec_impl.h and instantiated by each variant file for its own
// instruction set; internal linkage, as there.
//
// A block of four rows is multiplied against every input before the next
// block is read, S inputs at a time: each load of weights then serves S
// inputs and each load of an input four rows, in 4 * S accumulators that
// stay in registers. The weights pass through memory once for all the
// inputs; the block's later passes find it in L1, and its first pass
// prefetches the next block, so that the wait for memory overlaps the
// arithmetic.
//
// Parameters: an op layer V as for matvec_impl.h, with a group of eight,
// and S, the inputs per pass.
#ifndef HALVO_EVAL_BATCH_IMPL_H
#define HALVO_EVAL_BATCH_IMPL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "eval/matvec_impl.h"

namespace halvo {
namespace {

// Where each row's vectors start and end. When every row starts at the
// same offset within a vector, the first `head` elements take a partial
// vector so that the loads in the middle of the row are aligned: a load
// that splits a cache line costs a second access. The last `rem` elements
// take the vector that ends with the row. Without masked loads, the partial
// vectors are whole loads, and `first` and `last` select the lanes of each
// input that belong to them.
template <class V>
struct batch_span {
  size_t head, rem;
  typename V::vec first, last;
};

template <class V>
batch_span<V> batch_span_of(const int16_t *w, size_t cols) {
  constexpr size_t bytes = 2 * V::lanes;
  const size_t misalign = reinterpret_cast<uintptr_t>(w) % bytes;
  batch_span<V> s{0, 0, V::zero(), V::zero()};
  if (cols * 2 % bytes == 0 && misalign % 2 == 0) s.head = (bytes - misalign) % bytes / 2;
  s.rem = (cols - s.head) % V::lanes;
  if constexpr (!V::masked_loads) {
    if (s.head) s.first = first_lanes<V>(s.head);
    if (s.rem) s.last = last_lanes<V>(s.rem);
  }
  return s;
}

// acc[s][i] += row i of w times input s over one partial vector: n elements
// from element `at`, or, without masked loads, the whole vector from `at`
// with the input's lanes selected by `keep`.
template <class V, size_t R, size_t S>
void batch_partial_step(typename V::vec (&acc)[S][R], const int16_t *w, const int16_t *x,
                        size_t cols, size_t at, size_t n, typename V::vec keep) {
  using vec = typename V::vec;
  vec wv[R];
  for (size_t i = 0; i < R; i++) {
    if constexpr (V::masked_loads)
      wv[i] = V::load_first(w + i * cols + at, n);
    else
      wv[i] = V::load(w + i * cols + at);
  }
  for (size_t s = 0; s < S; s++) {
    vec xv;
    if constexpr (V::masked_loads)
      xv = V::load_first(x + s * cols + at, n);
    else
      xv = V::mask(V::load(x + s * cols + at), keep);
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

// Rows [0, R) of w against inputs [0, S) of x. With Prefetch, the same rows
// of `next` are requested from memory on the way.
template <class V, size_t R, size_t S, bool Prefetch>
void batch_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                const batch_span<V> &span, const int16_t *next) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  vec acc[S][R];
  for (size_t s = 0; s < S; s++)
    for (size_t i = 0; i < R; i++) acc[s][i] = V::zero();
  // The partial vectors come first: where a loop's accumulators feed
  // arithmetic after it, gcc 12 copies each of them to another register at
  // every step, a third more instructions in the loop.
  const size_t end = cols - span.rem;
  if (span.head) batch_partial_step<V, R, S>(acc, w, x, cols, 0, span.head, span.first);
  if (span.rem)
    batch_partial_step<V, R, S>(acc, w, x, cols, V::masked_loads ? end : cols - L, span.rem,
                                span.last);
  for (size_t k = span.head; k < end; k += L) {
    if constexpr (Prefetch)
      for (size_t i = 0; i < R; i++) __builtin_prefetch(next + i * cols + k);
    vec wv[R];
    for (size_t i = 0; i < R; i++) wv[i] = V::load(w + i * cols + k);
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
template <class V, size_t R, size_t S, bool Prefetch>
void batch_last_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                     const batch_span<V> &span, const int16_t *next, size_t count) {
  if constexpr (S > 1) {
    if (count < S)
      return batch_last_pass<V, R, S - 1, Prefetch>(w, x, y, rows, cols, span, next, count);
  }
  batch_pass<V, R, S, Prefetch>(w, x, y, rows, cols, span, next);
}

// Rows [0, R) against every input; the first pass prefetches `next` unless
// it is null.
template <class V, size_t R, size_t S>
void batch_block(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols,
                 size_t count, const batch_span<V> &span, const int16_t *next) {
  size_t s = 0;
  if (next != nullptr) {
    if (count < S) return batch_last_pass<V, R, S, true>(w, x, y, rows, cols, span, next, count);
    batch_pass<V, R, S, true>(w, x, y, rows, cols, span, next);
    s = S;
  }
  for (; s + S <= count; s += S)
    batch_pass<V, R, S, false>(w, x + s * cols, y + s * rows, rows, cols, span, nullptr);
  if (s < count)
    batch_last_pass<V, R, S, false>(w, x + s * cols, y + s * rows, rows, cols, span, nullptr,
                                    count - s);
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
  const batch_span<V> span = batch_span_of<V>(w, n);
  size_t r = 0;
  for (; r + R <= m; r += R) {
    // The next block's rows, as far as they lie inside the matrix.
    const int16_t *next = r + 2 * R <= m ? w + (r + R) * n : nullptr;
    batch_block<V, R, S>(w + r * n, x, y + r, m, n, k, span, next);
  }
  for (; r < m; r++) batch_block<V, 1, S>(w + r * n, x, y + r, m, n, k, span, nullptr);
}

}  // namespace
}  // namespace halvo

#endif
