// The two published generators behind the seed expansion: splitmix64's
// finaliser, used here as a one-to-one mixer of 64-bit words, and the
// xoshiro256** generator it seeds.
#ifndef HALVO_EVAL_GENERATOR_H
#define HALVO_EVAL_GENERATOR_H

#include <cstdint>

#include "bytes.h"

namespace halvo {

inline uint64_t rotl(uint64_t x, int k) {
  return x << k | x >> (64 - k);
}

// splitmix64 without its increment; zero maps to zero.
inline uint64_t mix(uint64_t z) {
  z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9u;
  z = (z ^ z >> 27) * 0x94d049bb133111ebu;
  return z ^ z >> 31;
}

struct xoshiro256ss {
  uint64_t s[4];

  // The output is taken from the state before it is advanced.
  uint64_t next() {
    const uint64_t r = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

// The generator of a seed and a nonce. Every seed byte is loaded here,
// before the caller's output (which may overlap the seed) is written.
inline xoshiro256ss seeded(const unsigned char *seed, uint32_t nonce) {
  const uint64_t u0 = load_le64(seed), u1 = load_le64(seed + 8), u2 = load_le64(seed + 16),
                 u3 = load_le64(seed + 24);
  const uint64_t b = u0 ^ (uint64_t{nonce} << 32 | nonce);
  xoshiro256ss g{{mix(b), mix(u1 + b), mix(u2 ^ rotl(b, 21)), mix(u3 + rotl(b, 42))}};
  if ((g.s[0] | g.s[1] | g.s[2] | g.s[3]) == 0) g.s[0] = 1;
  return g;
}

}  // namespace halvo

#endif
