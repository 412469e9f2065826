// The blocked matrix-vector routine, written once and instantiated by each
// variant file for its own instruction set. Include it only from a variant
// file: everything here has internal linkage, so no copy built with one
// instruction set can stand in for another file's copy at link time.
//
// Parameter: an op layer V with
//   vec                  a vector of V::lanes int16 elements
//   lanes                int16 elements per vec
//   group                rows summed side by side, sharing each load of x
//   zero()               all lanes 0
//   load(p)              unaligned load of lanes elements at p
//   madd(a, b)           products of the int16 lanes, adjacent pairs added into int32 lanes
//   add(a, b)            int32 lanes added, wrapping
//   mask(a, m)           a AND m
//   reduce(a)            the wrapping sum of a's int32 lanes
//   reduce_group(a, y)   y[i] = reduce(a[i]) for i < group
//   masked_loads         whether load_first exists
//   load_first(p, n)     the n <= lanes elements at p, the other lanes 0, reading
//                        nothing else
#ifndef HALVO_EVAL_MATVEC_IMPL_H
#define HALVO_EVAL_MATVEC_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvo {
namespace {

// Sixty-four zeros then sixty-four all-ones lanes; a load at 64 - lanes + n
// keeps the last n lanes of a vector.
constexpr std::array<int16_t, 128> last_lanes_table = [] {
  std::array<int16_t, 128> t{};
  for (size_t i = 64; i < 128; i++) t[i] = -1;
  return t;
}();

template <class V>
typename V::vec last_lanes(size_t n) {
  return V::load(last_lanes_table.data() + 64 - V::lanes + n);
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

// R rows of more than one vector each. A row's last partial vector is the
// vector that ends with the row, its lanes already counted cleared through x.
template <class V, size_t R>
void long_block(const int16_t *w, const int16_t *x, int32_t *y, size_t cols,
                typename V::vec x_last) {
  using vec = typename V::vec;
  constexpr size_t L = V::lanes;
  vec acc[R];
  for (size_t i = 0; i < R; i++) acc[i] = V::zero();
  size_t k = 0;
  for (; k + L <= cols; k += L) {
    const vec xv = V::load(x + k);
    for (size_t i = 0; i < R; i++) acc[i] = V::add(acc[i], V::madd(V::load(w + i * cols + k), xv));
  }
  if (k < cols) {
    for (size_t i = 0; i < R; i++) {
      if constexpr (V::masked_loads)
        acc[i] = V::add(acc[i], V::madd(V::load_first(w + i * cols + k, cols - k), x_last));
      else
        acc[i] = V::add(acc[i], V::madd(V::load(w + i * cols + cols - L), x_last));
    }
  }
  if constexpr (R == V::group)
    V::reduce_group(acc, y);
  else
    for (size_t i = 0; i < R; i++) y[i] = V::reduce(acc[i]);
}

template <class V>
void long_rows(const int16_t *w, const int16_t *x, int32_t *y, size_t rows, size_t cols) {
  constexpr size_t L = V::lanes, G = V::group;
  const size_t rem = cols % L;
  typename V::vec x_last = V::zero();
  if constexpr (V::masked_loads) {
    if (rem) x_last = V::load_first(x + cols - rem, rem);
  } else {
    if (rem) x_last = V::mask(V::load(x + cols - L), last_lanes<V>(rem));
  }
  size_t r = 0;
  for (; r + G <= rows; r += G) long_block<V, G>(w + r * cols, x, y + r, cols, x_last);
  for (; r < rows; r++) long_block<V, 1>(w + r * cols, x, y + r, cols, x_last);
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
  if (n > V::lanes)
    long_rows<V>(w, x, y, m, n);
  else if (V::masked_loads || m * n >= V::lanes)
    short_rows<V>(w, x, y, m, n);
  else
    scalar_rows<V>(w, x, y, m, n);
}

}  // namespace
}  // namespace halvo

#endif
