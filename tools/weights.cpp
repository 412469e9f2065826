/*
 * Carries the generator state across calls, so filling 2 words and then 3 yields the same bytes as
 * filling 5.
 */
#include "weights.h"

namespace halvo_tool {

void weight_stream::fill(unsigned char *out, size_t words) {
  uint64_t s = state_;
  for (size_t i = 0; i < words; i++) {
    s += 0x9e3779b97f4a7c15u;
    uint64_t z = s;
    z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9u;
    z = (z ^ z >> 27) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (int b = 0; b < 8; b++) out[8 * i + b] = static_cast<unsigned char>(z >> (8 * b));
  }
  state_ = s;
}

}  // namespace halvo_tool
