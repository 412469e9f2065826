// The row kernel matvec's algorithm, written once over the named operations
// of simd128.h, simd256.h and simd512.h and instantiated by each
// kernels_<level>.cpp for its own instruction set. Include it only from such a
// file: everything here has internal linkage, so no copy built with one
// instruction set can stand in for another file's copy at link time.
//
// Parameter: a layer of operations V with
//   vec                  a vector of V::lanes int16 elements
//   lanes                int16 elements per vec
//   group                rows summed side by side, sharing each load of x
//   zero()               all lanes 0
//   load(p)              unaligned load of lanes elements at p
//   load_aligned(p)      the same where p is aligned to the vector's size
//   prefetch_from_bytes  matrix size above which long rows are prefetched
//   prefetch_ahead       elements ahead of each load that a prefetch asks for
//   madd(a, b)           products of the int16 lanes, adjacent pairs added into int32 lanes
//   add(a, b)            int32 lanes added, wrapping
//   mask(a, m)           a AND m
//   reduce(a)            the wrapping sum of a's int32 lanes
//   reduce_group(a, y)   y[i] = reduce(a[i]) for i < group
//   masked_loads         whether load_first exists
//   load_first(p, n)     the n <= lanes elements at p, the other lanes 0, reading
//                        nothing else
//   load_spread(p)       p[0 .. lanes/2), one in the low half of each int32 lane
//   pairs(lo, hi)        every int32 lane holding the int16 pair (lo, hi)
//   store(y, a)          a's lanes/2 int32 lanes to y[0 .. lanes/2)
//   half                 optionally, the layer of half the width
//   add_first(a, b, n)   optionally, a + b in the first n int32 lanes, a in
//                        the others
//   drop_first(a, n)     with add_first: a with its first n int32 lanes zero
//   put_tile(t, ts, y, ys, add)  with add_first: y[s*ys + i] = t[i*ts + s] for
//                        i, s < 8 (add false)
#ifndef HALVO_KERNELS_MATVEC_H
#define HALVO_KERNELS_MATVEC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace halvo {
namespace {

// Sixty-four zeros, sixty-four all-ones lanes, sixty-four zeros: a load at
// 64 - lanes + n keeps the last n lanes of a vector, one at 128 - n the first n.
constexpr std::array<int16_t, 192> lane_masks = [] {
  std::array<int16_t, 192> t{};
  for (size_t i = 64; i < 128; i++) t[i] = -1;
  return t;
}();

// int16 elements in a 64-byte cache line.
constexpr size_t line_elements = 32;

template <class V>
typename V::vec last_lanes(size_t n) {
  return V::load(lane_masks.data() + 64 - V::lanes + n);
}

template <class V>
typename V::vec first_lanes(size_t n) {
  return V::load(lane_masks.data() + 128 - n);
}

// Unsigned sums wrap where signed ones would overflow.
template <class V>
void scalar_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols) {
  for (size_t r = 0; r < rows; r++) {
    uint32_t s = 0;
    for (size_t c = 0; c < cols; c++) s += static_cast<uint32_t>(w[r * cols + c] * x[c]);
    y[r] = static_cast<int32_t>(s);
  }
}

// Rows of at most one vector: one load per row, the group's sums reduced
// together. x is padded with zeros, so lanes past the row's end contribute
// nothing whatever they hold.
template <class V>
void short_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes, G = V::group;
  if constexpr (V::masked_loads) {
    const vec xv = V::load_first(x, cols);
    size_t r = 0;
    for (; r + G <= rows; r += G) {
      vec acc[G];
      for (size_t i = 0; i < G; i++) acc[i] = V::madd(V::load_first(w + (r + i) * cols, cols), xv);
      V::reduce_group(acc, y + r);
    }
    for (; r < rows; r++) y[r] = V::reduce(V::madd(V::load_first(w + r * cols, cols), xv));
  } else {
    // xpad[L + j] = x[j]. Near the end of w a row is loaded from d elements
    // before its start, so that the load ends with the matrix, and x is read
    // from xpad + L - d to line up.
    alignas(64) int16_t xpad[2 * L] = {};
    for (size_t j = 0; j < cols; j++) xpad[L + j] = x[j];
    const vec xv = V::load(xpad + L);
    const size_t total = rows * cols;
    size_t whole = (total - L) / cols + 1;  // rows whose load stays inside w
    if (whole > rows) whole = rows;
    size_t r = 0;
    for (; r + G <= whole; r += G) {
      vec acc[G];
      for (size_t i = 0; i < G; i++) acc[i] = V::madd(V::load(w + (r + i) * cols), xv);
      V::reduce_group(acc, y + r);
    }
    for (; r < rows; r += G) {
      vec acc[G];
      for (size_t i = 0; i < G; i++) {
        const size_t start = (r + i < rows ? r + i : rows - 1) * cols;
        const size_t d = start + L > total ? start + L - total : 0;
        acc[i] = V::madd(V::load(w + start - d), V::load(xpad + L - d));
      }
      int32_t sums[G];
      V::reduce_group(acc, sums);
      for (size_t i = 0; i < G && r + i < rows; i++) y[r + i] = sums[i];
    }
  }
}

// The lanes of a row's partial first and last vectors that belong to the
// row, as x vectors with the other lanes zero.
template <class V>
struct row_ends {
  size_t head;  // elements before the first aligned load
  typename V::vec x_first, x_last;
};

// R rows of more than one vector each, `stride` elements apart, their sums
// going to y[0], y[y_stride], ...: the head up to the first aligned address,
// whole vectors, then the vector that ends with the row. Loads of w in the
// middle are aligned when Aligned holds. With Prefetch each load asks for
// the bytes V::prefetch_ahead elements on into L2, and for the line after
// them: from DRAM the hardware prefetchers alone keep too few lines of the
// eight bands in flight, and one line a load still leaves them short.
template <class V, size_t R, bool Aligned, bool Prefetch>
void long_block(const int16_t *w, size_t stride, const int16_t *x, int32_t *y, size_t y_stride,
                size_t cols, const row_ends<V> &ends) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  vec acc[R];
  for (size_t i = 0; i < R; i++) acc[i] = V::zero();
  if (ends.head) {
    for (size_t i = 0; i < R; i++) {
      if constexpr (V::masked_loads)
        acc[i] = V::madd(V::load_first(w + i * stride, ends.head), ends.x_first);
      else
        acc[i] = V::madd(V::load(w + i * stride), ends.x_first);
    }
  }
  size_t k = ends.head;
  // x is the register operand, so that each load of w folds into the
  // multiply-add: one instruction a vector, which keeps more loads in
  // flight from L3 and DRAM.
  for (; k + L <= cols; k += L) {
    const vec xv = V::load(x + k);
    for (size_t i = 0; i < R; i++) {
      const int16_t *p = w + i * stride + k;
      acc[i] = V::add(acc[i], V::madd(xv, Aligned ? V::load_aligned(p) : V::load(p)));
      if constexpr (Prefetch) {
        __builtin_prefetch(p + V::prefetch_ahead, 0, 2);
        __builtin_prefetch(p + V::prefetch_ahead + line_elements, 0, 2);
      }
    }
  }
  if (k < cols) {
    for (size_t i = 0; i < R; i++) {
      const int16_t *row = w + i * stride;
      if constexpr (V::masked_loads)
        acc[i] = V::add(acc[i], V::madd(V::load_first(row + k, cols - k), ends.x_last));
      else
        acc[i] = V::add(acc[i], V::madd(V::load(row + cols - L), ends.x_last));
    }
  }
  if constexpr (R == V::group) {
    int32_t sums[R];
    V::reduce_group(acc, sums);
    for (size_t i = 0; i < R; i++) y[i * y_stride] = sums[i];
  } else {
    for (size_t i = 0; i < R; i++) y[i * y_stride] = V::reduce(acc[i]);
  }
}

// Elements from p, which is even, to the next multiple of the vector's size.
template <class V>
size_t head_of(const int16_t *p) {
  constexpr size_t bytes = 2 * V::lanes;
  return (bytes - reinterpret_cast<uintptr_t>(p) % bytes) % bytes / 2;
}

template <class V>
row_ends<V> ends_of(const int16_t *x, size_t cols, size_t head) {
  const size_t rem = (cols - head) % V::lanes;
  row_ends<V> ends{head, V::zero(), V::zero()};
  if constexpr (V::masked_loads) {
    if (head) ends.x_first = V::load_first(x, head);
    if (rem) ends.x_last = V::load_first(x + cols - rem, rem);
  } else {
    if (head) ends.x_first = V::mask(V::load(x), first_lanes<V>(head));
    if (rem) ends.x_last = V::mask(V::load(x + cols - V::lanes), last_lanes<V>(rem));
  }
  return ends;
}

// Rows a band: rows / group, or one less where that puts the bands' starts
// a multiple of 4 KiB apart and one less does not. Bands a multiple of 4 KiB
// apart load from the same sets of the L1 and L2 at every step; a row less
// a band spreads them over two sets or more. The rows left over are summed
// after the bands.
template <class V>
size_t spaced_band(size_t rows, size_t cols) {
  constexpr size_t page = 4096;
  const size_t band = rows / V::group, row_bytes = 2 * cols;
  if (band > 2 && band * row_bytes % page == 0 && row_bytes % page != 0) return band - 1;
  return band;
}

// The matrix is cut into `group` bands of consecutive rows, and one row of
// each band is summed at a time: each band is then one sequential stream
// through memory, which the prefetchers follow much better than rows that
// start afresh every few hundred bytes, while x is still loaded once for
// all of them. Kept out of line, so that the hot loop's registers are
// allocated on their own rather than beside the dispatch's.
//
// Read aligned, a row starts with its elements up to its first aligned
// address. Rows `period` apart start at the same offset within a vector, so
// bands a multiple of `period` rows long give the rows summed side by side
// the same head and the same first and last x vectors; the rows left over
// are read unaligned. Only masked loads allow a period above one. Rows left
// over after the bands go eight at a time, side by side, then one at a time.
template <class V, bool Aligned, bool Prefetch>
[[gnu::noinline]] void long_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows,
                                 size_t cols, size_t head, size_t period) {
  constexpr size_t G = V::group;
  if constexpr (!V::masked_loads) period = 1;
  const bool varies = period > 1;
  const size_t band = varies ? rows / G / period * period : spaced_band<V>(rows, cols);
  row_ends<V> ends = ends_of<V>(x, cols, head);
  for (size_t r = 0; r < band; r++) {
    if (varies) ends = ends_of<V>(x, cols, head_of<V>(w + r * cols));
    long_block<V, G, Aligned, Prefetch>(w + r * cols, band * cols, x, y + r, band, cols, ends);
  }
  if (varies)
    return long_rows<V, false, Prefetch>(w + G * band * cols, x, y + G * band, rows - G * band,
                                         cols, 0, 1);
  size_t r = G * band;
  for (; r + G <= rows; r += G)
    long_block<V, G, Aligned, Prefetch>(w + r * cols, cols, x, y + r, 1, cols, ends);
  for (; r < rows; r++)
    long_block<V, 1, Aligned, Prefetch>(w + r * cols, 0, x, y + r, 0, cols, ends);
}

// Rows of whole vectors that all start at the same offset within one, a
// multiple of four bytes other than zero: the vector at the end of a row
// holds the row's last elements and the next row's first, at an int32 lane
// boundary. It is loaded once, aligned, multiplied by x's last and first
// elements side by side, and its int32 lanes go to the two rows' sums; only
// a band's first row starts and its last row ends with a masked load. That
// spares a load and a multiply-add a row, which rows of eight vectors feel.
// Their fixed cost a row is also kept small: the shared vector sits at the
// same place `tail` in every row, which addresses it from the row's pointer
// alone, and the sums of each eight rows of the bands go to a tile that
// leaves for y turned, eight stores of eight sums, so that the loop holds no
// pointer into y for each band and its row pointers stay in registers.
template <class V>
[[gnu::noinline]] void joined_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows,
                                   size_t cols, size_t head) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes, G = V::group;
  static_assert(G == 8, "put_tile turns tiles of eight by eight");
  const size_t band = spaced_band<V>(rows, cols), rem = L - head, low = rem / 2, tail = cols - rem;
  const row_ends<V> ends = ends_of<V>(x, cols, head);
  alignas(64) int16_t wrap[L];
  for (size_t j = 0; j < rem; j++) wrap[j] = x[cols - rem + j];
  for (size_t j = 0; j < head; j++) wrap[rem + j] = x[j];
  const vec x_wrap = V::load_aligned(wrap);
  const int16_t *row[G];
  for (size_t i = 0; i < G; i++) row[i] = w + i * band * cols;
  alignas(64) int32_t tile[G * G];
  vec acc[G];
  if (band) {
    for (size_t i = 0; i < G; i++) acc[i] = V::madd(ends.x_first, V::load_first(row[i], head));
  }
  for (size_t r = 0; r < band; r++) {
    // Tested at the top: as a do-while, gcc copies every sum each step.
    for (size_t k = head; k < tail; k += L) {
      const vec xv = V::load(x + k);
      for (size_t i = 0; i < G; i++)
        acc[i] = V::add(acc[i], V::madd(xv, V::load_aligned(row[i] + k)));
    }
    vec next[G];
    if (r + 1 < band) {
      for (size_t i = 0; i < G; i++) {
        const vec both = V::madd(x_wrap, V::load_aligned(row[i] + tail));
        acc[i] = V::add_first(acc[i], both, low);
        next[i] = V::drop_first(both, low);
      }
    } else {
      for (size_t i = 0; i < G; i++) {
        acc[i] = V::add(acc[i], V::madd(ends.x_last, V::load_first(row[i] + tail, rem)));
        next[i] = V::zero();
      }
    }
    V::reduce_group(acc, tile + r % G * G);
    if (r % G == G - 1) V::put_tile(tile, G, y + r + 1 - G, band, false);
    for (size_t i = 0; i < G; i++) {
      acc[i] = next[i];
      row[i] += cols;
    }
  }
  for (size_t j = 0; j < band % G; j++)
    for (size_t i = 0; i < G; i++) y[i * band + band - band % G + j] = tile[j * G + i];
  for (size_t r = G * band; r < rows; r++)
    long_block<V, 1, true, false>(w + r * cols, 0, x, y + r, 0, cols, ends);
}

// Loads that split cache lines cost a second access, so long rows are read
// from their first aligned element on where rows share their offset within
// a vector (the weights of a mapped model sit 24 bytes past a page, and
// their rows of N elements are whole vectors long) or, with masked loads,
// where every `period` rows do. That costs one more step per row, which only
// pays on rows of eight vectors or more.
template <class V, bool Prefetch>
void long_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols) {
  constexpr size_t bytes = 2 * V::lanes;
  const size_t period = bytes / std::gcd(cols * 2 % bytes, bytes);
  const bool shared = period == 1 || (V::masked_loads && rows / V::group >= period);
  if (shared && reinterpret_cast<uintptr_t>(w) % 2 == 0 && cols >= 8 * V::lanes) {
    const size_t head = head_of<V>(w);
    if constexpr (requires(typename V::vec a) { V::drop_first(a, 0); }) {
      if (period == 1 && head % 2 == 0 && head > 0)
        return joined_rows<V>(w, x, y, rows, cols, head);
    }
    long_rows<V, true, Prefetch>(w, x, y, rows, cols, head, period);
  } else {
    long_rows<V, false, Prefetch>(w, x, y, rows, cols, 0, 1);
  }
}

// One column: a weight in the low half of each 32-bit lane times (x[0], 0).
template <class V>
void one_col(const int16_t *w, const int16_t *x, int32_t *y, size_t rows) {
  constexpr size_t H = V::lanes / 2;
  const typename V::vec xv = V::pairs(x[0], 0);
  size_t r = 0;
  for (; r + H <= rows; r += H) V::store(y + r, V::madd(V::load_spread(w + r), xv));
  scalar_rows<V>(w + r, x, y + r, rows - r, 1);
}

// Two columns: each 32-bit lane of a load is one row.
template <class V>
void two_cols(const int16_t *w, const int16_t *x, int32_t *y, size_t rows) {
  constexpr size_t H = V::lanes / 2;
  const typename V::vec xv = V::pairs(x[0], x[1]);
  size_t r = 0;
  for (; r + H <= rows; r += H) V::store(y + r, V::madd(V::load(w + 2 * r), xv));
  scalar_rows<V>(w + 2 * r, x, y + r, rows - r, 2);
}

// Short rows at the narrowest width that holds them, so that no lanes are
// loaded and reduced for nothing.
template <class V>
void narrow_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols) {
  if constexpr (requires { typename V::half; }) {
    if (cols <= V::half::lanes) return narrow_rows<typename V::half>(w, x, y, rows, cols);
  }
  if (V::masked_loads || rows * cols >= V::lanes)
    short_rows<V>(w, x, y, rows, cols);
  else
    scalar_rows<V>(w, x, y, rows, cols);
}

template <class V>
void matvec_blocked(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  if (rows <= 0) return;
  const size_t m = static_cast<size_t>(rows);
  if (cols <= 0) {
    for (size_t r = 0; r < m; r++) y[r] = 0;
    return;
  }
  const size_t n = static_cast<size_t>(cols);
  if (n > V::lanes) {
    if constexpr (V::prefetch_from_bytes < SIZE_MAX) {
      if (m * n * 2 > V::prefetch_from_bytes) return long_rows<V, true>(w, x, y, m, n);
    }
    long_rows<V, false>(w, x, y, m, n);
  } else if (n == 1)
    one_col<V>(w, x, y, m);
  else if (n == 2)
    two_cols<V>(w, x, y, m);
  else
    narrow_rows<V>(w, x, y, m, n);
}

}  // namespace
}  // namespace halvo

#endif
