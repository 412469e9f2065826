#include "model/model_format.h"

#include <cstring>
#include <initializer_list>

#include "bytes.h"

namespace halvo {

model_header read_header(const unsigned char *file) {
  return {static_cast<int32_t>(load_le32(file + 8)), static_cast<int32_t>(load_le32(file + 12)),
          static_cast<int32_t>(load_le32(file + 16))};
}

bool header_valid(const unsigned char *file, const model_header &h, uint64_t size) {
  if (std::memcmp(file, kMagic, sizeof kMagic) != 0) return false;
  if (h.layers <= 0 || h.dim <= 0 || h.hidden <= 0 || h.dim % 64 != 0) return false;
  // The size is formed exactly: a product that leaves 64 bits fails the rule
  // instead of wrapping onto a size some small file has.
  uint64_t expected = 6;
  for (int32_t f : {h.layers, h.dim, h.hidden})
    if (__builtin_mul_overflow(expected, static_cast<uint64_t>(f), &expected)) return false;
  if (__builtin_add_overflow(expected, uint64_t{kHeaderSize}, &expected)) return false;
  return expected == size;
}

}  // namespace halvo
