// The model-file header and the rule that decides whether a file of a given
// size is a model. Shared by halvo_open and by tests that build headers.
#ifndef HALVO_MODEL_FORMAT_H
#define HALVO_MODEL_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace halvo {

inline constexpr size_t kHeaderSize = 24;
inline constexpr unsigned char kMagic[8] = {'H', 'L', 'V', 'O', '1', 0, 0, 0};

struct model_header {
  int32_t layers;
  int32_t dim;
  int32_t hidden;
};

// Reads the three dimensions at offsets 8, 12 and 16; the reserved bytes at
// 20 are not looked at.
model_header read_header(const unsigned char *file);

// True when the 8 magic bytes match, every dimension is positive, dim is a
// multiple of 64 and size is exactly 24 + 6*L*N*M, computed without wrap.
bool header_valid(const unsigned char *file, const model_header &h, uint64_t size);

}  // namespace halvo

#endif
