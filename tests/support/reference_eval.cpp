/*
 * Evaluates the network with scalar loops and packs the result into a 32-byte digest. The seed and
 * nonce are stretched into a vector of +1/-1 elements; each layer multiplies it by two matrices,
 * combines the signs of the two results, and takes a third matrix back to the starting width. The
 * state thus keeps its width, and one layer's output is the next one's input. Nothing is kept
 * between calls, so equal arguments give equal digests.
 */
#include "reference_eval.h"

#include <cstddef>

namespace halvo_test {

namespace {

// k must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
uint64_t rotate_left(uint64_t v, unsigned k) {
  return (v << k) | (v >> (64 - k));
}

uint64_t splitmix64_finalise(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9u;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebu;
  z ^= z >> 31;
  return z;
}

// Starting from p[7] leaves p[0] in the low byte whatever the host's byte order: 01 02 and six
// zero bytes give 0x0201.
uint64_t little_endian_word(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Row r of the rows x cols matrix at w times v, each sum wrapping in 32 bits
// (accumulated unsigned, where wrapping is defined).
std::vector<int32_t> product(const int16_t *w, const std::vector<int16_t> &v, int32_t rows,
                             int32_t cols) {
  std::vector<int32_t> out(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; r++) {
    uint32_t sum = 0;
    for (int32_t c = 0; c < cols; c++) {
      // The product fits: its largest magnitude, -32768 * -32768, is 2^30. Only the sum can wrap.
      const int32_t term = int32_t{w[static_cast<size_t>(r) * cols + c]} * v[c];
      sum += static_cast<uint32_t>(term);
    }
    out[r] = static_cast<int32_t>(sum);
  }
  return out;
}

// Zero counts as negative, so the state never holds a 0.
int sign(int32_t v) {
  return v > 0 ? 1 : -1;
}

}  // namespace

std::vector<int16_t> reference_expand(const unsigned char *seed, uint32_t nonce, int32_t count) {
  uint64_t u[4];
  for (int i = 0; i < 4; i++) u[i] = little_endian_word(seed + 8 * i);
  const uint64_t nonce_word = (static_cast<uint64_t>(nonce) << 32) | static_cast<uint64_t>(nonce);
  const uint64_t b = u[0] ^ nonce_word;
  uint64_t s0 = splitmix64_finalise(b);
  uint64_t s1 = splitmix64_finalise(u[1] + b);
  uint64_t s2 = splitmix64_finalise(u[2] ^ rotate_left(b, 21));
  uint64_t s3 = splitmix64_finalise(u[3] + rotate_left(b, 42));
  // Xors, shifts and rotations would keep an all-zero state at zero for good.
  if (s0 == 0 && s1 == 0 && s2 == 0 && s3 == 0) s0 = 1;

  std::vector<int16_t> out;
  // Division rounds down, so a count of 100 gives 64 elements.
  for (int32_t block = 0; block < count / 64; block++) {
    // Both r and t need s1 as it was before this round's updates.
    const uint64_t r = rotate_left(s1 * 5, 7) * 9;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotate_left(s3, 45);
    for (int bit = 0; bit < 64; bit++) out.push_back(((r >> bit) & 1) != 0 ? 1 : -1);
  }
  return out;
}

digest_bytes reference_digest(int32_t layers, int32_t dim, int32_t hidden, const int16_t *weights,
                              const unsigned char *seed, uint32_t nonce) {
  std::vector<int16_t> x = reference_expand(seed, nonce, dim);
  const size_t matrix = static_cast<size_t>(dim) * static_cast<size_t>(hidden);
  for (int32_t layer = 0; layer < layers; layer++) {
    // With dim 128 and hidden 40 a matrix has 5120 weights, so layer 1 starts at weight 15360.
    const int16_t *w1 = weights + 3 * matrix * static_cast<size_t>(layer);
    const int16_t *w2 = w1 + matrix;
    const int16_t *w3 = w2 + matrix;
    const std::vector<int32_t> y1 = product(w1, x, hidden, dim);
    const std::vector<int32_t> y2 = product(w2, x, hidden, dim);
    std::vector<int16_t> z(static_cast<size_t>(hidden));
    // +1 where the two sums have the same sign, -1 where they differ.
    for (int32_t i = 0; i < hidden; i++) z[i] = static_cast<int16_t>(sign(y1[i]) * sign(y2[i]));
    const std::vector<int32_t> y3 = product(w3, z, dim, hidden);
    for (int32_t j = 0; j < dim; j++) x[j] = static_cast<int16_t>(sign(y3[j]));
  }

  digest_bytes digest{};
  for (int32_t j = 0; j < dim; j++)
    if (x[j] > 0) digest[(j / 8) % 32] ^= static_cast<unsigned char>(1u << (j % 8));
  return digest;
}

}  // namespace halvo_test
