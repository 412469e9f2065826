// The batched evaluator's element-wise passes over the pair-interleaved
// layout (kernels.h), written once over the layers of operations of
// simd{128,256,512}.h and instantiated with the batched kernel in each
// kernels_<level>.cpp, so that they run at its width: the gate and the new
// state, which write the next kernel's input directly, and the positive
// signs of the last sums, from which the evaluator folds the digests.
// Internal linkage, as batched.h.
#ifndef HALVO_KERNELS_BATCH_PASSES_H
#define HALVO_KERNELS_BATCH_PASSES_H

#include <cstddef>
#include <cstdint>

namespace halvo {
namespace {

// The lanes of one run from two rows' masks, all ones where the element is
// -1: 0xffff or 1 in the low half from `lo`, in the high half from `hi`.
template <class V>
typename V::vec batch_pair_of(typename V::vec lo, typename V::vec hi) {
  return V::bit_or(V::bit_or(V::low_half_of(lo), V::high_half_of(hi)), V::set1(0x00010001));
}

// out run p from rows 2p and 2p + 1 through minus(row, e), the mask of row
// `row`'s lanes e .. e + V::evals whose element becomes -1; a last odd row's
// run has +1 in its high halves.
template <class V, class Minus>
void batch_pairs(int32_t *out, int32_t rows, int32_t width, Minus minus) {
  if (rows <= 0 || width <= 0) return;
  const size_t m = static_cast<size_t>(rows), k = static_cast<size_t>(width);
  for (size_t r = 0; r < m; r += 2) {
    int32_t *run = out + r / 2 * k;
    for (size_t e = 0; e < k; e += V::evals) {
      const typename V::vec lo = minus(r, e);
      const typename V::vec hi = r + 1 < m ? minus(r + 1, e) : V::zero();
      V::store(run + e, batch_pair_of<V>(lo, hi));
    }
  }
}

// -1 where exactly one of the sums is positive (zero counts as negative).
template <class V>
void batch_gate(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows, int32_t width) {
  const size_t k = static_cast<size_t>(width);
  batch_pairs<V>(out, rows, width, [&](size_t r, size_t e) {
    return V::bit_xor(V::positive(V::load32(y1 + r * k + e)),
                      V::positive(V::load32(y2 + r * k + e)));
  });
}

// -1 where the sum is 0 or less.
template <class V>
void batch_signs(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  const size_t k = static_cast<size_t>(width);
  batch_pairs<V>(out, rows, width,
                 [&](size_t r, size_t e) { return V::not_positive(V::load32(y + r * k + e)); });
}

template <class V>
void batch_positives(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  if (rows <= 0 || width <= 0) return;
  const size_t m = static_cast<size_t>(rows), k = static_cast<size_t>(width);
  const size_t words = (k + 63) / 64;
  for (size_t r = 0; r < m; r++)
    for (size_t c = 0; c < words; c++) {
      uint64_t word = 0;
      for (size_t e = 64 * c; e < k && e < 64 * c + 64; e += V::evals)
        word |= uint64_t{V::positive_bits(V::load32(y + r * k + e))} << (e - 64 * c);
      bits[r * words + c] = word;
    }
}

}  // namespace
}  // namespace halvo

#endif
