// The model-file format in one place: the header's layout, the rule that
// gives a shape its exact file size (or names the rule it breaks), the
// validation halvo_open applies, and the writing of a header. Used by
// halvo_open, by the tool that writes and diagnoses models, and by the tests.
#ifndef HALVO_MODEL_FORMAT_H
#define HALVO_MODEL_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace halvo {

inline constexpr size_t kHeaderSize = 24;
inline constexpr unsigned char kMagic[8] = {'H', 'L', 'V', 'O', '1', 0, 0, 0};

// The three dimensions at offsets 8, 12 and 16: layers L, dim N, hidden M.
struct model_shape {
  int32_t layers;
  int32_t dim;
  int32_t hidden;
};

// The rules a shape must meet, each named by how it fails, in the order
// model_file_size tests them.
enum class shape_fault {
  none,
  layers_not_positive,
  dim_not_positive,
  hidden_not_positive,
  dim_not_multiple_of_64,
  size_too_large,  // 24 + 6*L*N*M does not fit in 64 bits
};

struct file_size {
  shape_fault fault;  // none, or the first rule the shape breaks
  uint64_t bytes;     // 24 + 6*L*N*M when fault is none, else 0
};

// The exact size of a model file of this shape, computed without wrap: a
// product that leaves 64 bits is a fault, never a size some small file has.
file_size model_file_size(const model_shape &s);

// Reads the shape; the reserved bytes at offset 20 are not looked at.
model_shape read_header(const unsigned char *file);

// Writes the kHeaderSize bytes of a header: the magic, the shape as
// little-endian int32 and `reserved` as a little-endian uint32. Any shape is
// written as given, so tests can build files the rules refuse.
void write_header(unsigned char *out, const model_shape &s, uint32_t reserved = 0);

// True when the 8 magic bytes match and `size` is model_file_size's exact
// size for the shape.
bool header_valid(const unsigned char *file, const model_shape &s, uint64_t size);

}  // namespace halvo

#endif
