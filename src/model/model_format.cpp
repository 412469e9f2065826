/*
 * Converts between a model's shape and its 24-byte header, and ties that shape to one exact file
 * length. A shape read from a file is unchecked until header_valid puts it through
 * model_file_size, so its numbers must not size anything before that.
 */
#include "model/model_format.h"

#include <cstring>
#include <initializer_list>

#include "bytes.h"

namespace halvo {
namespace {

void store_le32(unsigned char *p, uint32_t v) {
  for (int b = 0; b < 4; b++) p[b] = static_cast<unsigned char>(v >> (8 * b));
}

}  // namespace

file_size model_file_size(const model_shape &s) {
  if (s.layers <= 0) return {shape_fault::layers_not_positive, 0};
  if (s.dim <= 0) return {shape_fault::dim_not_positive, 0};
  if (s.hidden <= 0) return {shape_fault::hidden_not_positive, 0};
  if (s.dim % 64 != 0) return {shape_fault::dim_not_multiple_of_64, 0};
  // Three int16 weights, 6 bytes, per L*N*M: shape 1x64x1 gives 384, and 408 with the header. The
  // sign tests above must come first, as a negative factor would widen to a huge unsigned one.
  uint64_t bytes = 6;
  for (int32_t f : {s.layers, s.dim, s.hidden})
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(f), &bytes))
      return {shape_fault::size_too_large, 0};
  if (__builtin_add_overflow(bytes, uint64_t{kHeaderSize}, &bytes))
    return {shape_fault::size_too_large, 0};
  return {shape_fault::none, bytes};
}

// A stored field of 0x80000000 or more comes out negative, which model_file_size then refuses.
model_shape read_header(const unsigned char *file) {
  return {static_cast<int32_t>(load_le32(file + 8)), static_cast<int32_t>(load_le32(file + 12)),
          static_cast<int32_t>(load_le32(file + 16))};
}

void write_header(unsigned char *out, const model_shape &s, uint32_t reserved) {
  std::memcpy(out, kMagic, sizeof kMagic);
  store_le32(out + 8, static_cast<uint32_t>(s.layers));
  store_le32(out + 12, static_cast<uint32_t>(s.dim));
  store_le32(out + 16, static_cast<uint32_t>(s.hidden));
  store_le32(out + 20, reserved);
}

// Reads the magic without a length check, so the caller must first ensure 8 readable bytes.
bool header_valid(const unsigned char *file, const model_shape &s, uint64_t size) {
  if (std::memcmp(file, kMagic, sizeof kMagic) != 0) return false;
  const file_size expected = model_file_size(s);
  return expected.fault == shape_fault::none && expected.bytes == size;
}

}  // namespace halvo
