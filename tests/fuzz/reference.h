// The fingerprint hash transcribed one step per line, for the fuzzers to
// compare halvo_fnv64 with.
#ifndef HALVO_FUZZ_REFERENCE_H
#define HALVO_FUZZ_REFERENCE_H

#include <cstddef>
#include <cstdint>

namespace halvo_fuzz {

inline uint64_t reference_fnv64(const uint8_t *data, size_t len) {
  uint64_t h = 14695981039346656037u;
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; b--) w = w << 8 | data[i + b];
    h = (h ^ w) * 1099511628211u;
  }
  return h;
}

}  // namespace halvo_fuzz

#endif
