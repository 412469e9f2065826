// The weights of a generated model: the byte stream of splitmix64 started
// from a 64-bit seed. Each step adds 0x9e3779b97f4a7c15 to the state and
// mixes the new state:
//   z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9
//   z = (z ^ z >> 27) * 0x94d049bb133111eb
//   z =  z ^ z >> 31
// and each output goes to the file as 8 little-endian bytes, so output k
// holds int16 weights 4k to 4k+3, least significant 16 bits first.
#ifndef HALVO_TOOLS_WEIGHTS_H
#define HALVO_TOOLS_WEIGHTS_H

#include <cstddef>
#include <cstdint>

namespace halvo_tool {

class weight_stream {
 public:
  explicit weight_stream(uint64_t seed) : state_(seed) {}

  // Writes the next `words` outputs as 8 * words bytes.
  void fill(unsigned char *out, size_t words);

 private:
  uint64_t state_;
};

}  // namespace halvo_tool

#endif
