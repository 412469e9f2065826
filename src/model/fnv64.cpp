// Word-wise FNV-1a: the standard's constants, but one XOR and one multiply
// per little-endian 64-bit word instead of per byte.
#include "bytes.h"
#include "halvo.h"

extern "C" uint64_t halvo_fnv64(const void *data, size_t len) {
  const auto *p = static_cast<const unsigned char *>(data);
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0, words = len / 8; i < words; i++) {
    h ^= halvo::load_le64(p + 8 * i);
    h *= 0x100000001b3u;
  }
  return h;
}
