// halvo_eval: expand the seed, run every layer on the mapped weights, fold
// the final state into the digest.
#include "eval/eval.h"

#include <cstddef>
#include <cstdlib>

namespace {

int16_t sign(int32_t v) {
  return v > 0 ? 1 : -1;
}

// A tie on the non-positive side agrees, like any other pair on one side.
void gate(const int32_t *y1, const int32_t *y2, int16_t *z, size_t m) {
  for (size_t i = 0; i < m; i++) z[i] = static_cast<int16_t>(sign(y1[i]) * sign(y2[i]));
}

void update_state(const int32_t *y3, int16_t *x, size_t n) {
  for (size_t j = 0; j < n; j++) x[j] = sign(y3[j]);
}

// Element j lands on bit j mod 256 of the digest read as a little-endian
// 256-bit number, so each 64-element block XORs into one of four words.
void fold(const int16_t *x, size_t n, unsigned char *digest) {
  uint64_t words[4] = {};
  for (size_t block = 0; block < n / 64; block++) {
    uint64_t bits = 0;
    for (int j = 0; j < 64; j++) bits |= uint64_t{x[64 * block + j] > 0} << j;
    words[block % 4] ^= bits;
  }
  for (int i = 0; i < 32; i++)
    digest[i] = static_cast<unsigned char>(words[i / 8] >> (8 * (i % 8)));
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
