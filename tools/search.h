// The nonce search: the smallest nonce from a start whose digest has its
// lowest K bits zero, bit k being bit k%8 of byte k/8.
#ifndef HALVO_TOOLS_SEARCH_H
#define HALVO_TOOLS_SEARCH_H

#include <array>
#include <cstdint>
#include <functional>

#include "halvo.h"

namespace halvo_tool {

bool has_zero_bits(const unsigned char *digest, int zero_bits);

struct search_request {
  const halvo_model *model;
  std::array<unsigned char, 32> seed;
  uint32_t start;
  int zero_bits;  // 0 to 256
  int threads;    // at least 1
};

struct search_result {
  enum { found, exhausted, interrupted } outcome;
  uint32_t nonce;  // when found
  std::array<unsigned char, 32> digest;
  uint64_t tried;  // digests computed
  double seconds;
};

// Runs the search on `threads` threads; the answer does not depend on
// their number. `monitor` is called from the calling thread about twice a
// second with the digests computed so far and the seconds elapsed.
search_result run_search(const search_request &req,
                         const std::function<void(uint64_t, double)> &monitor);

}  // namespace halvo_tool

#endif
