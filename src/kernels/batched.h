// The batched kernel batch_matvec's algorithm, written once over the same
// layers of operations as matvec.h and instantiated beside it by each
// kernels_<isa>.cpp; internal linkage, as there.
//
// One row of weights at a time is multiplied against S inputs: each step
// loads one vector of the row into a register and folds each input's load
// into its multiply-add, so S pairs of multiply-add and add cost S + 1
// instructions besides the loop's own.
//
// What limits it, measured on AMD Zen 3 (AVX2) in a virtual machine without
// hardware counters, so by variants of the code and by counting the
// instructions run (callgrind): the loop alone runs at the register-only
// vpmaddwd + vpaddd probe (bench/madd_probe.h), and a pass costs the time
// of about five steps more, its ~100 instructions around the loop (call,
// first step, reduction, prefetches, tile), whatever they are: each
// instruction saved there was worth its share and no more. The other way
// round, rows held in registers against several inputs (four rows against
// two inputs), needs five more instructions per eight pairs in the loop and
// ran at 0.70 to 0.76 of the probe on rows of 256, where this runs at 0.80
// to 0.82 and rows of 1024 at about 0.9. Hence: the inputs are copied, once per group
// and block, to a block on the stack at a constant stride, so that each
// input's load is one address from one register, with nothing to set up at
// every row; the first step sets the accumulators instead of adding to
// zeros; the sums of eight rows leave as one tile turned by shuffles; the
// prefetches are counted out per pass, not computed per line. Unrolling the
// loop, twelve inputs a pass, or blocks of 16 or 32 rows changed nothing or
// lost; rows two to a call lost (gcc 12 then copies the accumulators); a
// row read from its end first lost 0.03.
//
// Blocks of 64 rows (a matrix of up to 512 KiB as one) against the S inputs
// of one group, group after group: the block's weights come from memory
// once and from L2 for the other groups, while the group's inputs stay in
// L1 across the block's rows. While a block is worked, each pass asks for
// its share of the cache lines of the next one, so that the wait for memory
// overlaps the arithmetic: without it a model in DRAM ran 3 to 8 % slower,
// and the block after next, all of a block's requests in its first group,
// or the T0 and NTA hints gained nothing. Long rows are cut into chunks
// (kBatchChunk), each worked as a matrix of its own whose sums are added to
// those of the chunks before it. The copy also keeps the inputs of rows of 4096, 8 KiB
// apart as the weights' rows are, out of the few L1 sets the weights fill:
// read in place, they came from L2 at every pass (0.58 of the probe).
//
// Parameters: a layer of operations V as for matvec.h, with a group of
// eight and put_tile (below), and its instruction-set tag V::isa, whose
// dpwssd, where it has one, is acc + madd(a, b) in one instruction; and S,
// the inputs per pass, a multiple of eight.
//   put_tile(t, ts, y, ys, add)   y[s * ys + i] = (or +=) t[i * ts + s] for i, s < 8
#ifndef HALVO_KERNELS_BATCHED_H
#define HALVO_KERNELS_BATCHED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/matvec.h"

namespace halvo {
namespace {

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

// The first vector of each row's piece, which sets the accumulators: its
// first `rem` elements (1 to a whole vector) are those that whole vectors
// from `rem` on leave over; `keep` selects their lanes where loads are not
// masked.
template <class V>
struct batch_head {
  size_t rem;
  typename V::vec keep;
};

template <class V>
batch_head<V> batch_head_of(size_t cols) {
  const size_t rem = cols % V::lanes ? cols % V::lanes : V::lanes;
  if constexpr (V::masked_loads)
    return {rem, V::zero()};
  else
    return {rem, first_lanes<V>(rem)};
}

// Keeps v in a register where the compiler would rather fold its load into
// each use: gcc 12 reloads the row's vector for every input, which makes
// the loads, not the arithmetic, the limit.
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

// The longest piece of a row worked whole, 1024 elements at eight inputs a
// group and 512 at sixteen: the group's inputs then fill half of L1.
// Longer rows are cut into chunks of this length, the last one taking the
// rest, and also what is left of a chunk's length where that rest would be
// shorter than a vector.
template <size_t S>
inline constexpr size_t kBatchChunk = (size_t{16} << 10) / (S * sizeof(int16_t));

// The elements between the inputs' copies: a chunk and such a rest, and
// one line more, so that the copies spread over L1's sets.
template <size_t S>
inline constexpr size_t kBatchCopyStride = kBatchChunk<S> + 32;

// Where the copies of a group's inputs lie: kBatchCopyStride<S> elements
// apart from x on, `len` elements of each (at least a vector where loads
// are not masked), their first vector as `head` says.
template <class V>
struct batch_inputs {
  const int16_t *x;
  size_t len;
  batch_head<V> head;
};

// sums[s] = row w times input s over the piece, for s < C <= S, after a
// request for `lines` cache lines from `ahead` on. Not inlined: inside a
// caller's loops gcc 12 copies the accumulators at every step. Prefetches
// go by address: the last lines may lie past the matrix, which a prefetch
// may touch but a pointer may not point at.
template <class V, size_t C, size_t S>
[[gnu::noinline]] void batch_row(const int16_t *w, const batch_inputs<V> &in, int32_t *sums,
                                 uintptr_t ahead, size_t lines) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  for (size_t l = 0; l < lines; l++)
    __builtin_prefetch(reinterpret_cast<const void *>(ahead + l * 64), 0, 2);
  const int16_t *const x = in.x;
  // A constant stride: each input's load is one address from x, without a
  // register of its own to set up at every row.
  constexpr size_t stride = kBatchCopyStride<S>;
  vec acc[C];
  // The rows are read from their start: the same loop after a step at the
  // row's end ran 0.03 of the probe slower. The first step sets the
  // accumulators, its lanes past `rem` zeroed in the row's vector alone:
  // where a loop's accumulators feed arithmetic after it, or come from
  // either of two branches, gcc 12 copies each of them at every step or
  // keeps them in memory.
  if constexpr (V::masked_loads) {
    // Which reads only the row's elements, where a row may be shorter than
    // a vector.
    const size_t rem = in.head.rem;
    vec wv = V::load_first(w, rem);
    batch_in_register(wv);
    for (size_t s = 0; s < C; s++) acc[s] = V::madd(wv, V::load_first(x + s * stride, rem));
  } else {
    vec wv = V::mask(V::load(w), in.head.keep);
    batch_in_register(wv);
    for (size_t s = 0; s < C; s++) acc[s] = V::madd(wv, V::load(x + s * stride));
  }
  for (size_t k = in.head.rem; k < in.len; k += L) {
    vec wv = V::load(w + k);
    batch_in_register(wv);
    for (size_t s = 0; s < C; s++) acc[s] = madd_add<V>(acc[s], wv, V::load(x + s * stride + k));
  }
  if constexpr (C % 8 == 0) {
    for (size_t s = 0; s < C; s += 8) V::reduce_group(acc + s, sums + s);
  } else {
    vec all[S] = {};
    for (size_t s = 0; s < C; s++) all[s] = acc[s];
    for (size_t s = 0; s < S; s += 8) V::reduce_group(all + s, sums + s);
  }
}

// Rows per block: the weights of a block of long rows' chunks, or of whole
// rows up to 1024 elements, stay in a core's L2 while every group passes.
// A matrix of up to kBatchWholeBytes is one block: each group then copies
// its inputs once and reads the matrix in one run, which the hardware's
// prefetch serves, 0.04 of the probe faster on rows of 256 and 0.01 to 0.02
// on rows of 1024 (512 KiB each); matrices in DRAM lost with blocks that
// size.
inline constexpr size_t kBatchBlock = 64, kBatchWholeBytes = size_t{512} << 10;

// Where a block's work lies and what it prefetches: `rows` rows of `cols`
// elements apart from w on; the next block's cache lines, `lines` of each
// of its rows a row apart from `next` on (lines 32 elements apart, the
// first at next), a share of `quota` lines of each per group. Where the
// next block has fewer rows, the prefetches of the rows past it fall after
// the matrix, harmless.
struct batch_block {
  const int16_t *w;
  size_t rows, cols;
  uintptr_t next;
  size_t lines, quota;
};

// The block against the C <= S inputs of group `group`, their sums to
// y[s * m + i] (added where `add`).
template <class V, size_t C, size_t S>
void batch_group(const batch_block &b, const batch_inputs<V> &in, size_t group, int32_t *y,
                 size_t m, bool add) {
  alignas(64) int32_t tile[8][S];
  const size_t first = std::min(group * b.quota, b.lines);
  const size_t lines = std::min(first + b.quota, b.lines) - first;
  const size_t row_bytes = b.cols * sizeof(int16_t);
  for (size_t r = 0; r < b.rows; r += 8) {
    const size_t n = std::min<size_t>(8, b.rows - r);
    const int16_t *w = b.w + r * b.cols;
    uintptr_t ahead = b.next + r * row_bytes + first * 64;
    for (size_t i = 0; i < n; i++, w += b.cols, ahead += row_bytes)
      batch_row<V, C, S>(w, in, tile[i], ahead, b.next ? lines : 0);
    if (n == 8 && C == S) {
      for (size_t s = 0; s < S; s += 8) V::put_tile(&tile[0][s], S, y + s * m + r, m, add);
      continue;
    }
    // Wrapping, as the kernel's every other addition.
    for (size_t s = 0; s < C; s++)
      for (size_t i = 0; i < n; i++) {
        int32_t &out = y[s * m + r + i];
        out = add ? static_cast<int32_t>(static_cast<uint32_t>(out) +
                                         static_cast<uint32_t>(tile[i][s]))
                  : tile[i][s];
      }
  }
}

// The last count < S inputs.
template <class V, size_t C, size_t S>
void batch_last_group(const batch_block &b, const batch_inputs<V> &in, size_t group, int32_t *y,
                      size_t m, bool add, size_t count) {
  if constexpr (C > 1) {
    if (count < C) return batch_last_group<V, C - 1, S>(b, in, group, y, m, add, count);
  }
  batch_group<V, C, S>(b, in, group, y, m, add);
}

// dst[0, len) = src[0, len) by whole vectors (a call of memcpy per input
// cost more than the copy itself), the rest by a masked load or, where a
// row is at least a vector, as the last vector of src once more; dst has
// room for a whole vector past len.
template <class V>
void batch_copy(int16_t *dst, const int16_t *src, size_t len) {
  constexpr size_t L = V::lanes;
  const auto store = [](int16_t *p, typename V::vec v) {
    V::store(reinterpret_cast<int32_t *>(p), v);
  };
  size_t i = 0;
  for (; i + L <= len; i += L) {
    // Opaque to the compiler, which would make the loop a call of memcpy.
    typename V::vec v = V::load(src + i);
    batch_in_register(v);
    store(dst + i, v);
  }
  if (i == len) return;
  if constexpr (V::masked_loads)
    store(dst + i, V::load_first(src + i, len - i));
  else
    store(dst + len - L, V::load(src + len - L));
}

template <class V, size_t S>
void batch_blocked(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                   int32_t count) {
  static_assert(V::group == 8 && S % 8 == 0);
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
  const batch_head<V> head = batch_head_of<V>(n), whole = batch_head_of<V>(V::lanes);
  // Chunks start at multiples of kBatchChunk, so only the last one, which
  // takes the rest of the row, has a partial vector; never shorter than a
  // vector, so that its first vector lies inside it.
  constexpr size_t chunk = kBatchChunk<S>, stride = kBatchCopyStride<S>;
  static_assert(V::lanes <= 32 && chunk % V::lanes == 0);
  size_t chunks = (n + chunk - 1) / chunk;
  if (chunks > 1 && n - (chunks - 1) * chunk < V::lanes) chunks--;
  const auto chunk_len = [&](size_t j) { return j + 1 < chunks ? chunk : n - j * chunk; };
  const size_t groups = (k + S - 1) / S;
  alignas(64) int16_t copy[S * stride];

  const size_t block = m * n * sizeof(int16_t) <= kBatchWholeBytes ? m : kBatchBlock;
  for (size_t r = 0; r < m; r += block) {
    const size_t here = std::min(block, m - r);
    for (size_t j = 0; j < chunks; j++) {
      const size_t begin = j * chunk, len = chunk_len(j);
      // The next chunk of these rows, else the first of the next block.
      batch_block b{w + r * n + begin, here, n, 0, 0, 0};
      size_t next_len = 0;
      if (j + 1 < chunks) {
        b.next = reinterpret_cast<uintptr_t>(b.w + len), next_len = chunk_len(j + 1);
      } else if (r + here < m) {
        b.next = reinterpret_cast<uintptr_t>(w + (r + here) * n), next_len = chunk_len(0);
      }
      // Every 32nd element of a run from its first meets every line of it,
      // the one past its end at most one line more.
      b.lines = next_len ? next_len / 32 + 1 : 0;
      b.quota = (b.lines + groups - 1) / groups;
      for (size_t g = 0; g < groups; g++) {
        const size_t s = g * S, here_count = std::min(S, k - s);
        for (size_t i = 0; i < here_count; i++)
          batch_copy<V>(copy + i * stride, x + (s + i) * n + begin, len);
        const batch_inputs<V> in{copy, len, j + 1 < chunks ? whole : head};
        if (here_count == S)
          batch_group<V, S, S>(b, in, g, y + s * m + r, m, j > 0);
        else
          batch_last_group<V, S, S>(b, in, g, y + s * m + r, m, j > 0, here_count);
      }
    }
  }
}

}  // namespace
}  // namespace halvo

#endif
