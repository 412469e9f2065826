// Plain transcriptions of the fingerprint hash and the seed expansion, one
// step per line, for the fuzzers to compare the library with.
#ifndef HALVO_FUZZ_REFERENCE_H
#define HALVO_FUZZ_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo_fuzz {

inline uint64_t word_le(const uint8_t *p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; i--) w = w << 8 | p[i];
  return w;
}

inline uint64_t reference_fnv64(const uint8_t *data, size_t len) {
  uint64_t h = 14695981039346656037u;
  for (size_t i = 0; i + 8 <= len; i += 8) h = (h ^ word_le(data + i)) * 1099511628211u;
  return h;
}

inline uint64_t rotate_left(uint64_t x, int k) {
  return x << k | x >> (64 - k);
}

inline uint64_t splitmix_final(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

inline std::vector<int16_t> reference_expand(const uint8_t seed[32], uint32_t nonce,
                                             int32_t count) {
  const uint64_t nonce_word = uint64_t{nonce} << 32 | nonce;
  const uint64_t b = word_le(seed) ^ nonce_word;
  uint64_t s0 = splitmix_final(b);
  uint64_t s1 = splitmix_final(word_le(seed + 8) + b);
  uint64_t s2 = splitmix_final(word_le(seed + 16) ^ rotate_left(b, 21));
  uint64_t s3 = splitmix_final(word_le(seed + 24) + rotate_left(b, 42));
  if (s0 == 0 && s1 == 0 && s2 == 0 && s3 == 0) s0 = 1;

  std::vector<int16_t> out;
  for (int32_t block = 0; block < count / 64; block++) {
    const uint64_t r = rotate_left(s1 * 5, 7) * 9;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotate_left(s3, 45);
    for (int j = 0; j < 64; j++) out.push_back((r >> j & 1) ? 1 : -1);
  }
  return out;
}

}  // namespace halvo_fuzz

#endif
