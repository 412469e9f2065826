// A layer of the network as halvo_eval runs it: its element-wise passes
// between and after the kernel calls (gate, new state, the final fold), the
// scratch of one call, and the loop over the layers, on one nonce's
// vectors. Baseline SSE2, with internal linkage, like the kernels' layers
// of operations. The batched evaluator has its own, in its layout.
#ifndef HALVO_EVAL_LAYER_H
#define HALVO_EVAL_LAYER_H

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvo.h"
#include "kernels/kernels.h"

namespace halvo {
namespace {

// On small models these passes are a large part of an evaluation, hence
// SSE2, which every x86-64 processor has.
namespace sse2 {

using v128 = __m128i;

inline v128 load(const int32_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
}
inline v128 load(const int16_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
}
inline void store(int16_t *p, v128 v) {
  _mm_storeu_si128(reinterpret_cast<v128 *>(p), v);
}
inline v128 ones16() {
  return _mm_set1_epi16(1);
}
// All ones in each 32-bit lane that is greater than 0, zero elsewhere.
inline v128 positive(v128 v) {
  return _mm_cmpgt_epi32(v, _mm_setzero_si128());
}
// Eight 32-bit lanes of all ones or zero, narrowed to 16 bits each.
inline v128 narrow(v128 lo, v128 hi) {
  return _mm_packs_epi32(lo, hi);
}

}  // namespace sse2

inline int16_t sign(int32_t v) {
  return v > 0 ? 1 : -1;
}

// z is -1 where exactly one of the sums is positive (zero counts as
// negative), +1 where they agree.
inline void gate(const int32_t *y1, const int32_t *y2, int16_t *z, size_t m) {
  using namespace sse2;
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const v128 lo = _mm_xor_si128(positive(load(y1 + i)), positive(load(y2 + i)));
    const v128 hi = _mm_xor_si128(positive(load(y1 + i + 4)), positive(load(y2 + i + 4)));
    store(z + i, _mm_or_si128(narrow(lo, hi), ones16()));
  }
  for (; i < m; i++) z[i] = static_cast<int16_t>(sign(y1[i]) * sign(y2[i]));
}

// n is a multiple of 64.
inline void update_state(const int32_t *y3, int16_t *x, size_t n) {
  using namespace sse2;
  for (size_t j = 0; j < n; j += 8) {
    const v128 pos = narrow(positive(load(y3 + j)), positive(load(y3 + j + 4)));
    store(x + j, _mm_or_si128(_mm_andnot_si128(pos, _mm_set1_epi16(-1)), ones16()));
  }
}

// Element j lands on bit j mod 256 of the digest read as a little-endian
// 256-bit number, so each 64-element block XORs into one of four words. The
// sign bits of the +1/-1 elements mark the -1s.
inline void fold(const int16_t *x, size_t n, unsigned char *digest) {
  using namespace sse2;
  uint64_t words[4] = {};
  for (size_t block = 0; block < n / 64; block++) {
    const int16_t *p = x + 64 * block;
    uint64_t negative = 0;
    for (int q = 0; q < 4; q++) {
      const v128 bytes = _mm_packs_epi16(load(p + 16 * q), load(p + 16 * q + 8));
      negative |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(bytes))} << (16 * q);
    }
    words[block % 4] ^= ~negative;
  }
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(digest, words, sizeof words);
}

// The two scratch blocks of one call: signs (states and gates) and sums.
struct scratch {
  int16_t *signs;
  int32_t *sums;
};

// The callers cannot report failure, and a digest left behind would pass
// for a computed one, so scratch that cannot be had ends the process.
inline scratch obtain_scratch(size_t sign_count, size_t sum_count) {
  const size_t sign_bytes = sign_count * sizeof(int16_t);
  const size_t sum_bytes = sum_count * sizeof(int32_t);
  auto *signs = static_cast<int16_t *>(std::malloc(sign_bytes));
  if (signs == nullptr && sign_bytes != 0) std::abort();
  auto *sums = static_cast<int32_t *>(std::malloc(sum_bytes));
  if (sums == nullptr && sum_bytes != 0) {
    std::free(signs);
    std::abort();
  }
  return {signs, sums};
}

inline void release(const scratch &s) {
  std::free(s.signs);
  std::free(s.sums);
}

// The vectors of one evaluation, as halvo_eval lays them out: state (n
// signs), then gate (m); first sums (m), second sums (m), output sums (n).
struct layer_vectors {
  size_t n, m;
  int16_t *x, *z;
  int32_t *y1, *y2, *y3;
};

// Carved from n + m signs and 2m + n sums.
inline layer_vectors carve(int16_t *signs, int32_t *sums, size_t n, size_t m) {
  return {n, m, signs, signs + n, sums, sums + m, sums + 2 * m};
}

// Every layer of `model` on v, whose state holds the expansion.
inline void run_layers(const halvo_model &model, const layer_vectors &v, matvec_fn kernel) {
  const size_t n = v.n, m = v.m, matrix = n * m;
  for (int32_t layer = 0; layer < model.layers; layer++) {
    const int16_t *w1 = model.weights + 3 * matrix * static_cast<size_t>(layer);
    kernel(w1, v.x, v.y1, model.hidden, model.dim);
    kernel(w1 + matrix, v.x, v.y2, model.hidden, model.dim);
    gate(v.y1, v.y2, v.z, m);
    kernel(w1 + 2 * matrix, v.z, v.y3, model.dim, model.hidden);
    update_state(v.y3, v.x, n);
  }
}

}  // namespace
}  // namespace halvo

#endif
