// Little-endian loads that depend neither on the host's byte order nor on
// alignment. Compilers turn each into a single unaligned load on x86-64.
#ifndef HALVO_BYTES_H
#define HALVO_BYTES_H

#include <cstdint>

namespace halvo {

inline uint32_t load_le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t load_le64(const unsigned char *p) {
  return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

}  // namespace halvo

#endif
