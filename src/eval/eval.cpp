// halvo_eval: expand the seed, run every layer on the mapped weights, fold
// the final state into the digest.
#include "eval/eval.h"

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The three element-wise passes in SSE2, which every x86-64 processor has;
// on small models they are a large part of an evaluation.
using v128 = __m128i;

v128 load(const int32_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
}
v128 load(const int16_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const v128 *>(p));
}
void store(int16_t *p, v128 v) {
  _mm_storeu_si128(reinterpret_cast<v128 *>(p), v);
}
v128 ones16() {
  return _mm_set1_epi16(1);
}
// All ones in each 32-bit lane that is greater than 0, zero elsewhere.
v128 positive(v128 v) {
  return _mm_cmpgt_epi32(v, _mm_setzero_si128());
}
// Eight 32-bit lanes of all ones or zero, narrowed to 16 bits each.
v128 narrow(v128 lo, v128 hi) {
  return _mm_packs_epi32(lo, hi);
}

int16_t sign(int32_t v) {
  return v > 0 ? 1 : -1;
}

// z is -1 where exactly one of the sums is positive (zero counts as
// negative), +1 where they agree.
void gate(const int32_t *y1, const int32_t *y2, int16_t *z, size_t m) {
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const v128 lo = _mm_xor_si128(positive(load(y1 + i)), positive(load(y2 + i)));
    const v128 hi = _mm_xor_si128(positive(load(y1 + i + 4)), positive(load(y2 + i + 4)));
    store(z + i, _mm_or_si128(narrow(lo, hi), ones16()));
  }
  for (; i < m; i++) z[i] = static_cast<int16_t>(sign(y1[i]) * sign(y2[i]));
}

// n is a multiple of 64.
void update_state(const int32_t *y3, int16_t *x, size_t n) {
  for (size_t j = 0; j < n; j += 8) {
    const v128 pos = narrow(positive(load(y3 + j)), positive(load(y3 + j + 4)));
    store(x + j, _mm_or_si128(_mm_andnot_si128(pos, _mm_set1_epi16(-1)), ones16()));
  }
}

// Element j lands on bit j mod 256 of the digest read as a little-endian
// 256-bit number, so each 64-element block XORs into one of four words. The
// sign bits of the +1/-1 elements mark the -1s.
void fold(const int16_t *x, size_t n, unsigned char *digest) {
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

}  // namespace

namespace halvo {

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel) {
  const int32_t dim = model.dim, hidden = model.hidden;
  const auto n = static_cast<size_t>(dim), m = static_cast<size_t>(hidden);

  // The function cannot report failure, and a digest left behind would pass
  // for a computed one, so scratch that cannot be had ends the process.
  const size_t sign_bytes = (n + m) * sizeof(int16_t);
  const size_t sum_bytes = (2 * m + n) * sizeof(int32_t);
  auto *signs = static_cast<int16_t *>(std::malloc(sign_bytes));
  if (signs == nullptr && sign_bytes != 0) std::abort();
  auto *sums = static_cast<int32_t *>(std::malloc(sum_bytes));
  if (sums == nullptr && sum_bytes != 0) {
    std::free(signs);
    std::abort();
  }
  int16_t *x = signs, *z = signs + n;
  int32_t *y1 = sums, *y2 = sums + m, *y3 = sums + 2 * m;

  halvo_expand(seed, nonce, x, dim);
  const size_t matrix = n * m;
  for (int32_t layer = 0; layer < model.layers; layer++) {
    const int16_t *w1 = model.weights + 3 * matrix * static_cast<size_t>(layer);
    kernel(w1, x, y1, hidden, dim);
    kernel(w1 + matrix, x, y2, hidden, dim);
    gate(y1, y2, z, m);
    kernel(w1 + 2 * matrix, z, y3, dim, hidden);
    update_state(y3, x, n);
  }
  fold(x, n, static_cast<unsigned char *>(digest));

  std::free(signs);
  std::free(sums);
}

}  // namespace halvo

extern "C" void halvo_eval(const halvo_model *model, const void *seed, uint32_t nonce,
                           void *digest) {
  halvo::evaluate(*model, seed, nonce, digest, halvo::matvec);
}
