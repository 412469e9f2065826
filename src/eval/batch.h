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
// arithmetic. Rows of two chunks (kBatchChunk elements) or more are cut
// into chunks, each a block of its own whose sums are added to the last
// chunk's: four whole rows of 4096 elements are 32 KiB, all of L1, and
// their passes would stream the weights from L2 beside the inputs.
//
// What limits it, measured on AMD Zen 3 (AVX2, in a virtual machine without
// hardware counters, so by variants of the loop) against the register-only
// probe of vpmaddwd + vpaddd (bench/madd_probe.h), about 1.6 pairs a cycle:
// the ceiling is the vector pipes, which the two instructions share. Not the
// loads as such: the same step of eight pairs and six loads, its loads
// pinned to one L1 line, runs at 0.97 of the probe. Not dependency chains:
// each of the eight accumulators waits only on its own one-cycle add.
//
// Below the ceiling, by row length:
// - 256 (the medium model's W1, W2): 0.68 to 0.70, and only 0.74 to 0.76
//   with every weight in L1. The pass costs about five steps' time beside
//   its 16 steps: running each pass's loop twice over raises L1 rows to
//   0.83, four times to 0.89. That cost is not the reduction (a tree of
//   vphaddd instead: no change), the loop's exit (unrolled by 2, 4 or 16:
//   none), vzeroupper at the call (built without: none) or the stores of
//   the sums (sent elsewhere: none); it is the pass's instructions around
//   the loop as a whole. Fewer calls lose more than they save: the pass
//   inlined into its block, gcc 12 keeps the accumulators in memory (half
//   the speed); two passes of inputs in one call run at 0.85 of it.
// - 1024: 0.80 to 0.86; the weights from a line on instead of 24 bytes past
//   one (no split loads) gain about 0.05 here and on rows of 256. A peeled
//   head would move the splits to the inputs, which start on a line, and
//   save only half of that, for an extra partial step per row.
// - 4096 (the large model's W3), in chunks: 0.58 to 0.62. Rows and inputs
//   8 KiB apart fall in the same L1 sets, inputs beside weights when both
//   lie at the same offset in their pages as the evaluator's do: the inputs
//   then come from L2 in every pass. Inputs 1 to 3 KiB off the weights'
//   sets give 0.70, still below rows of 1024, whose inputs are one stream.
//
// Parameters: a layer of operations V as for matvec.h, with a group of
// eight, and its instruction-set tag V::isa, whose dpwssd, where it has one,
// is acc + madd(a, b) in one instruction; and S, the inputs per pass.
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
// acc + madd(a, b): one vpdpwssd where the instruction set has it, which
// wraps exactly as vpmaddwd followed by vpaddd does; never the saturating
// vpdpwssds, which gives other sums.
template <class V>
typename V::vec madd_add(typename V::vec acc, typename V::vec a, typename V::vec b) {
  if constexpr (requires { V::isa::dpwssd(acc, a, b); })
    return V::isa::dpwssd(acc, a, b);
  else
    return V::add(acc, V::madd(a, b));
}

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

// Where a chunk of a block lies: rows `stride` elements apart, inputs
// likewise, `len` elements of each from w and x on, ending in the rows'
// partial vector when `tail` is set; `add` when its sums go onto those of
// the chunks before it.
template <class V>
struct batch_chunk {
  size_t stride, len;
  const batch_tail<V> *tail;
  bool add;
};

// acc[s][i] += row i of w times input s over the chunk's last partial
// vector.
template <class V, size_t R, size_t S>
void batch_tail_step(typename V::vec (&acc)[S][R], const int16_t *w, const int16_t *x,
                     const batch_chunk<V> &c) {
  using vec = typename V::vec;
  const batch_tail<V> &tail = *c.tail;
  const size_t at = V::masked_loads ? c.len - tail.rem : c.len - V::lanes;
  vec wv[R];
  for (size_t i = 0; i < R; i++) {
    if constexpr (V::masked_loads)
      wv[i] = V::load_first(w + i * c.stride + at, tail.rem);
    else
      wv[i] = V::load(w + i * c.stride + at);
  }
  for (size_t s = 0; s < S; s++) {
    vec xv;
    if constexpr (V::masked_loads)
      xv = V::load_first(x + s * c.stride + at, tail.rem);
    else
      xv = V::mask(V::load(x + s * c.stride + at), tail.keep);
    for (size_t i = 0; i < R; i++) acc[s][i] = madd_add<V>(acc[s][i], wv[i], xv);
  }
}

template <size_t N>
void batch_put(int32_t *y, const int32_t *sums, bool add) {
  if (!add) {
    std::memcpy(y, sums, N * sizeof(int32_t));
    return;
  }
  // Wrapping, as the kernel's every other addition.
  for (size_t i = 0; i < N; i++)
    y[i] = static_cast<int32_t>(static_cast<uint32_t>(y[i]) + static_cast<uint32_t>(sums[i]));
}

// y[s * rows + i] = (or +=) the sum of parts[s][i], for R = 4 rows at a
// time of two inputs through one group reduction, or for one row.
template <class V, size_t R, size_t S>
void batch_reduce(const int32_t (&parts)[S][R][V::lanes / 2], int32_t *y, size_t rows, bool add) {
  using vec = typename V::vec;
  static_assert(V::group == 8 && (R == 4 || R == 1));
  const auto load = [&](size_t s, size_t i) {
    return V::load(reinterpret_cast<const int16_t *>(parts[s][i]));
  };
  if constexpr (R == 1) {
    for (size_t s = 0; s < S; s++) {
      const int32_t sum = V::reduce(load(s, 0));
      batch_put<1>(y + s * rows, &sum, add);
    }
  } else {
    for (size_t s = 0; s < S; s += 2) {
      vec g[8];
      for (size_t i = 0; i < 4; i++) {
        g[i] = load(s, i);
        g[4 + i] = s + 1 < S ? load(s + 1, i) : V::zero();
      }
      int32_t sums[8];
      V::reduce_group(g, sums);
      batch_put<4>(y + s * rows, sums, add);
      if (s + 1 < S) batch_put<4>(y + (s + 1) * rows, sums + 4, add);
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

// Rows [0, R) of the chunk against inputs [0, S).
template <class V, size_t R, size_t S>
void batch_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows,
                const batch_chunk<V> &c) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  vec acc[S][R];
  for (size_t s = 0; s < S; s++)
    for (size_t i = 0; i < R; i++) acc[s][i] = V::zero();
  // The partial vector comes first: where a loop's accumulators feed
  // arithmetic after it, gcc 12 copies each of them to another register at
  // every step, a third more instructions in the loop.
  size_t end = c.len;
  if (c.tail != nullptr && c.tail->rem) {
    batch_tail_step<V, R, S>(acc, w, x, c);
    end -= c.tail->rem;
  }
  for (size_t k = 0; k < end; k += L) {
    vec wv[R];
    for (size_t i = 0; i < R; i++) {
      wv[i] = V::load(w + i * c.stride + k);
      batch_in_register(wv[i]);
    }
    for (size_t s = 0; s < S; s++) {
      const vec xv = V::load(x + s * c.stride + k);
      for (size_t i = 0; i < R; i++) acc[s][i] = madd_add<V>(acc[s][i], wv[i], xv);
    }
  }
  // For the same reason the sums leave the registers through memory.
  alignas(64) int32_t parts[S][R][L / 2];
  for (size_t s = 0; s < S; s++)
    for (size_t i = 0; i < R; i++) V::store(parts[s][i], acc[s][i]);
  batch_reduce<V, R, S>(parts, y, rows, c.add);
}

// The last count < S inputs.
template <class V, size_t R, size_t S>
void batch_last_pass(const int16_t *w, const int16_t *x, int32_t *y, size_t rows,
                     const batch_chunk<V> &c, size_t count) {
  if constexpr (S > 1) {
    if (count < S) return batch_last_pass<V, R, S - 1>(w, x, y, rows, c, count);
  }
  batch_pass<V, R, S>(w, x, y, rows, c);
}

// What the next chunk reads, to be prefetched: `pieces` runs of `len`
// elements, the first at `at` and the others a row apart; none when `at` is
// null. Whole rows make one run.
struct batch_next {
  const int16_t *at;
  size_t len, pieces;
};

// Rows [0, R) of the chunk against every input. Each pass first asks for its
// share of the cache lines of `next`: spread over the chunk's arithmetic, the
// requests keep memory busy without crowding its queues.
template <class V, size_t R, size_t S>
void batch_block(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t count,
                 const batch_chunk<V> &c, batch_next next) {
  const size_t passes = (count + S - 1) / S, last = next.len - 1;
  // Every 32nd element of each run, and its last, meet every line.
  const size_t per_run = next.at != nullptr ? last / 32 + 2 : 0, lines = next.pieces * per_run;
  const size_t share = (lines + passes - 1) / passes;
  // Line l of the requests is element e of the run at `run`.
  const int16_t *run = next.at;
  size_t s = 0, l = 0, e = 0;
  for (size_t p = 0; p < passes; p++, s += S) {
    for (const size_t end = std::min(l + share, lines); l < end; l++, e += 32) {
      if (e >= 32 * per_run) e = 0, run += c.stride;
      __builtin_prefetch(run + std::min(e, last), 0, 2);
    }
    if (s + S <= count)
      batch_pass<V, R, S>(w, x + s * c.stride, y + s * rows, rows, c);
    else
      batch_last_pass<V, R, S>(w, x + s * c.stride, y + s * rows, rows, c, count - s);
  }
}

// Columns per chunk of a long row: four rows of it fill a quarter of L1.
inline constexpr size_t kBatchChunk = 1024;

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
  // Whole chunks, the last one taking the rest of the row (fewer than
  // kBatchChunk more elements), so that it is never shorter than a vector.
  const size_t chunks = std::max<size_t>(n / kBatchChunk, 1);
  const auto chunk_of = [&](size_t j) {
    const size_t begin = j * kBatchChunk, end = j + 1 < chunks ? begin + kBatchChunk : n;
    return batch_chunk<V>{n, end - begin, j + 1 < chunks ? nullptr : &tail, j > 0};
  };
  size_t r = 0;
  for (; r + R <= m; r += R) {
    for (size_t j = 0; j < chunks; j++) {
      const size_t begin = j * kBatchChunk;
      // The next chunk of these rows, else the first of the next block as
      // far as it lies inside the matrix.
      batch_next next{nullptr, 0, 0};
      if (j + 1 < chunks)
        next = {w + r * n + begin + kBatchChunk, chunk_of(j + 1).len, R};
      else if (r + 2 * R <= m)
        next = chunks == 1 ? batch_next{w + (r + R) * n, R * n, 1}
                           : batch_next{w + (r + R) * n, kBatchChunk, R};
      batch_block<V, R, S>(w + r * n + begin, x + begin, y + r, m, k, chunk_of(j), next);
    }
  }
  for (; r < m; r++)
    for (size_t j = 0; j < chunks; j++) {
      const size_t begin = j * kBatchChunk;
      batch_block<V, 1, S>(w + r * n + begin, x + begin, y + r, m, k, chunk_of(j), {nullptr, 0, 0});
    }
}

}  // namespace
}  // namespace halvo

#endif
